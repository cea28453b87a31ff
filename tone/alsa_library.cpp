/*
 * Binds alsa-lib's functions by name, stopping at the first bind that fails.
 */
#include "alsa_library.h"

#include "library.h"

namespace tone {

bool Alsa::load() {
  void* library = open_library("libasound.so.2");
// Each expansion ends in &&, which the final `true` closes.
#define TONE_BIND(name) bind(library, name, "snd_" #name)&&
  return library != nullptr && TONE_ALSA_FUNCTIONS(TONE_BIND) true;
#undef TONE_BIND
}

}  // namespace tone
