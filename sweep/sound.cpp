#include "sound.h"

// A 0.7 s signal, heard as a desktop's event sounds are: not corked by a
// call as music is, and kept by the server apart from the melody's volume.
const tone::Sound tone::kSound{"Sweep", "event"};
