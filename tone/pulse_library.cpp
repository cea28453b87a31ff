/*
 * Sends libpulse's log nowhere before anything else uses the library, then fills the table of its
 * functions; where quieting fails, the table is left untouched.
 */
#include "pulse_library.h"

#include "library.h"

namespace tone {

namespace {

// The library's log turned off, through its common library's functions.
void* quiet_library() {
  void* library = open_library("libpulse.so.0");
  LogTarget* (*parse_target)(const char*) = nullptr;
  int (*set_target)(LogTarget*) = nullptr;
  void (*free_target)(LogTarget*) = nullptr;
  // A lookup through libpulse's handle also searches the libraries it depends on, which is where
  // these are found.
  if (library == nullptr || !bind(library, parse_target, "pa_log_parse_target") ||
      !bind(library, set_target, "pa_log_set_target") ||
      !bind(library, free_target, "pa_log_target_free")) {
    return nullptr;
  }
  LogTarget* nowhere = parse_target("null");
  if (nowhere == nullptr) return nullptr;
  const bool quiet = set_target(nowhere) >= 0;
  free_target(nowhere);
  return quiet ? library : nullptr;
}

}  // namespace

bool quiet_libpulse() { return quiet_library() != nullptr; }

bool Pulse::load() {
  void* library = quiet_library();
// Each name becomes one call and a trailing &&, closed by the final true: the first missing symbol
// stops the binding, and later members stay unset.
#define TONE_BIND(name) bind(library, name, "pa_" #name)&&
  return library != nullptr && TONE_PULSE_FUNCTIONS(TONE_BIND) true;
#undef TONE_BIND
}

}  // namespace tone
