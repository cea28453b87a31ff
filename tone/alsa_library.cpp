#include "alsa_library.h"

#include "library.h"

namespace tone {

bool Alsa::load() {
  void* library = open_library("libasound.so.2");
  if (library == nullptr) return false;
#define TONE_BIND(name) \
  if (!bind(library, name, "snd_" #name)) return false;
  TONE_ALSA_FUNCTIONS(TONE_BIND)
#undef TONE_BIND
  return true;
}

}  // namespace tone
