#include "sound.h"

// The melody is music: a phone call corks it, and its volume is the
// player's own.
const tone::Sound tone::kSound{"Melody", "music"};
