#include "melody.h"

#include "beep.h"
#include "score.h"

namespace music {

void play_melody() {
  // A failed request is not ours to handle: the rest still play.
  for (const ToneRequest& request : kMelodyScore) Beep(request.frequency, request.duration);
}

}  // namespace music
