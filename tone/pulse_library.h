// What the libpulse output uses of libpulse, opened at run time.
#pragma once

#include <pulse/pulseaudio.h>

namespace tone {

// Where libpulse's own log goes. It lives in the common library that
// libpulse loads, which has no public header; only pointers to it pass.
struct LogTarget;

// Every function the output calls, named without its `pa_` prefix:
// listed once, for the table's members and their loading alike.
#define TONE_PULSE_FUNCTIONS(X)    \
  X(context_connect)               \
  X(context_disconnect)            \
  X(context_errno)                 \
  X(context_get_server_info)       \
  X(context_get_state)             \
  X(context_new_with_proplist)     \
  X(context_unref)                 \
  X(mainloop_dispatch)             \
  X(mainloop_free)                 \
  X(mainloop_get_api)              \
  X(mainloop_new)                  \
  X(mainloop_poll)                 \
  X(mainloop_prepare)              \
  X(operation_get_state)           \
  X(operation_unref)               \
  X(stream_begin_write)            \
  X(stream_cancel_write)           \
  X(stream_connect_playback)       \
  X(stream_disconnect)             \
  X(stream_drain)                  \
  X(stream_get_buffer_attr)        \
  X(stream_get_state)              \
  X(stream_get_timing_info)        \
  X(stream_is_suspended)           \
  X(proplist_free)                 \
  X(proplist_new)                  \
  X(proplist_sets)                 \
  X(stream_new_with_proplist)      \
  X(stream_set_buffer_attr)        \
  X(stream_set_started_callback)   \
  X(stream_set_underflow_callback) \
  X(stream_trigger)                \
  X(stream_unref)                  \
  X(stream_update_timing_info)     \
  X(stream_writable_size)          \
  X(stream_write)

struct Pulse {
// The name is a member's, which parentheses would not declare.
#define TONE_MEMBER(name) \
  decltype(&pa_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  TONE_PULSE_FUNCTIONS(TONE_MEMBER)
#undef TONE_MEMBER

  // Loads libpulse with its log turned off, or not at all: the library
  // prints its errors on stderr, such as a home it cannot write to or a
  // runtime directory of another user, and the programs print nothing.
  bool load();
};

// Loads libpulse with its log turned off, for another library that loads
// it (ALSA's pulse plugin); false where it is not there or will not be quiet.
bool quiet_libpulse();

}  // namespace tone
