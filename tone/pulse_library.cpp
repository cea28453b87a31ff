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
  return library != nullptr && bind(library, context_connect, "pa_context_connect") &&
         bind(library, context_disconnect, "pa_context_disconnect") &&
         bind(library, context_get_server_info, "pa_context_get_server_info") &&
         bind(library, context_get_state, "pa_context_get_state") &&
         bind(library, context_new_with_proplist, "pa_context_new_with_proplist") &&
         bind(library, context_unref, "pa_context_unref") &&
         bind(library, mainloop_dispatch, "pa_mainloop_dispatch") &&
         bind(library, mainloop_free, "pa_mainloop_free") &&
         bind(library, mainloop_get_api, "pa_mainloop_get_api") &&
         bind(library, mainloop_new, "pa_mainloop_new") &&
         bind(library, mainloop_poll, "pa_mainloop_poll") &&
         bind(library, mainloop_prepare, "pa_mainloop_prepare") &&
         bind(library, operation_get_state, "pa_operation_get_state") &&
         bind(library, operation_unref, "pa_operation_unref") &&
         bind(library, stream_begin_write, "pa_stream_begin_write") &&
         bind(library, stream_cancel_write, "pa_stream_cancel_write") &&
         bind(library, stream_connect_playback, "pa_stream_connect_playback") &&
         bind(library, stream_disconnect, "pa_stream_disconnect") &&
         bind(library, stream_drain, "pa_stream_drain") &&
         bind(library, stream_get_buffer_attr, "pa_stream_get_buffer_attr") &&
         bind(library, stream_get_state, "pa_stream_get_state") &&
         bind(library, stream_get_timing_info, "pa_stream_get_timing_info") &&
         bind(library, stream_is_suspended, "pa_stream_is_suspended") &&
         bind(library, proplist_free, "pa_proplist_free") &&
         bind(library, proplist_new, "pa_proplist_new") &&
         bind(library, proplist_sets, "pa_proplist_sets") &&
         bind(library, stream_new_with_proplist, "pa_stream_new_with_proplist") &&
         bind(library, stream_set_buffer_attr, "pa_stream_set_buffer_attr") &&
         bind(library, stream_set_started_callback, "pa_stream_set_started_callback") &&
         bind(library, stream_set_underflow_callback, "pa_stream_set_underflow_callback") &&
         bind(library, stream_trigger, "pa_stream_trigger") &&
         bind(library, stream_unref, "pa_stream_unref") &&
         bind(library, stream_update_timing_info, "pa_stream_update_timing_info") &&
         bind(library, stream_writable_size, "pa_stream_writable_size") &&
         bind(library, stream_write, "pa_stream_write");
}

}  // namespace tone
