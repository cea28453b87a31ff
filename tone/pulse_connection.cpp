/*
 * Carries each call to the server through a main loop that turns only when a method here turns it.
 * A connection is requested first, then given its stream, and after that the waits repeat a health
 * check and one loop round until their condition holds. Failed calls and dead states mark the
 * patience lost, while a used-up budget just ends the wait.
 */
#include "pulse_connection.h"

namespace tone {

// Goes from stream to context to loop, since each relies on the next; the null checks cover a
// request that stopped halfway.
PulseConnection::~PulseConnection() {
  if (stream_ != nullptr) {
    pa_.stream_disconnect(stream_);
    pa_.stream_unref(stream_);
  }
  if (context_ != nullptr) {
    pa_.context_disconnect(context_);
    pa_.context_unref(context_);
  }
  if (loop_ != nullptr) pa_.mainloop_free(loop_);
}

bool PulseConnection::request() {
  loop_ = pa_.mainloop_new();
  if (loop_ == nullptr) return false;
  context_ = pa_.context_new(pa_.mainloop_get_api(loop_), "tone");
  if (context_ == nullptr) return false;
  return pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseConnection::new_stream(const pa_sample_spec& spec) {
  stream_ = pa_.stream_new(context_, "tone", &spec, nullptr);
  return stream_ != nullptr;
}

bool PulseConnection::healthy(Patience& patience) const {
  if (PA_CONTEXT_IS_GOOD(pa_.context_get_state(context_)) &&
      (stream_ == nullptr || PA_STREAM_IS_GOOD(pa_.stream_get_state(stream_)))) {
    return true;
  }
  return fail(patience);
}

bool PulseConnection::iterate(Patience& patience) const {
  const int slice = patience.slice_ms();
  if (slice <= 0) return false;
  const Clock::time_point began = Clock::now();
  // The loop takes microseconds, so a slice of 200 ms becomes 200000.
  if (pa_.mainloop_prepare(loop_, slice * 1000) < 0 || pa_.mainloop_poll(loop_) < 0 ||
      pa_.mainloop_dispatch(loop_) < 0) {
    return fail(patience);
  }
  patience.waited(began, slice);
  return true;
}

void PulseConnection::hear() const {
  for (int round = 0; round < 64; ++round) {
    if (pa_.mainloop_prepare(loop_, 0) < 0 || pa_.mainloop_poll(loop_) < 0) break;
    if (pa_.mainloop_dispatch(loop_) <= 0) break;
  }
}

// A cancelled operation counts as ended too. The reference is dropped even when the wait fails, so
// `op` must not be used afterwards.
bool PulseConnection::complete(pa_operation* op, Patience& patience) const {
  const bool done = wait_for(
      [this, op] { return pa_.operation_get_state(op) != PA_OPERATION_RUNNING; }, patience);
  pa_.operation_unref(op);
  return done;
}

// The result belongs to the stream and must not be freed.
const pa_timing_info* PulseConnection::timing_info(Patience& patience) const {
  pa_operation* op = pa_.stream_update_timing_info(stream_, nullptr, nullptr);
  if (op == nullptr) {
    fail(patience);
    return nullptr;
  }
  return complete(op, patience) ? pa_.stream_get_timing_info(stream_) : nullptr;
}

}  // namespace tone
