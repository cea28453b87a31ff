// What the libpulse output uses of libpulse, opened at run time.
#pragma once

#include <pulse/pulseaudio.h>

namespace tone {

// Where libpulse's own log goes. It lives in the common library that
// libpulse loads, which has no public header; only pointers to it pass.
struct LogTarget;

struct Pulse {
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_new_with_proplist) context_new_with_proplist = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_stream_begin_write) stream_begin_write = nullptr;
  decltype(&pa_stream_cancel_write) stream_cancel_write = nullptr;
  decltype(&pa_stream_connect_playback) stream_connect_playback = nullptr;
  decltype(&pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&pa_stream_drain) stream_drain = nullptr;
  decltype(&pa_stream_get_buffer_attr) stream_get_buffer_attr = nullptr;
  decltype(&pa_stream_get_state) stream_get_state = nullptr;
  decltype(&pa_stream_get_timing_info) stream_get_timing_info = nullptr;
  decltype(&pa_stream_is_suspended) stream_is_suspended = nullptr;
  decltype(&pa_proplist_free) proplist_free = nullptr;
  decltype(&pa_proplist_new) proplist_new = nullptr;
  decltype(&pa_proplist_sets) proplist_sets = nullptr;
  decltype(&pa_stream_new_with_proplist) stream_new_with_proplist = nullptr;
  decltype(&pa_stream_set_buffer_attr) stream_set_buffer_attr = nullptr;
  decltype(&pa_stream_set_started_callback) stream_set_started_callback = nullptr;
  decltype(&pa_stream_set_underflow_callback) stream_set_underflow_callback = nullptr;
  decltype(&pa_stream_trigger) stream_trigger = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_stream_update_timing_info) stream_update_timing_info = nullptr;
  decltype(&pa_stream_writable_size) stream_writable_size = nullptr;
  decltype(&pa_stream_write) stream_write = nullptr;

  // Loads libpulse with its log turned off, or not at all: the library
  // prints its errors on stderr, such as a home it cannot write to or a
  // runtime directory of another user, and the programs print nothing.
  bool load();
};

// Loads libpulse with its log turned off, for another library that loads
// it (ALSA's pulse plugin); false where it is not there or will not be quiet.
bool quiet_libpulse();

}  // namespace tone
