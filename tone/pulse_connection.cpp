#include "pulse_connection.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "sound.h"

namespace tone {

// Weak: a program that does not say what it plays leaves it undefined.
extern const Sound kSound __attribute__((weak));

namespace {

// The name the program runs under: how the server shows it, and keys what
// the user set for it (its volume, its sink) apart from other programs.
const char* program_name() {
  const char* name = program_invocation_short_name;
  return name != nullptr && *name != '\0' ? name : "tone";
}

// A property list that frees itself; null where libpulse made none.
using Properties = std::unique_ptr<pa_proplist, void (*)(pa_proplist*)>;

Properties properties(const Pulse& pa,
                      std::initializer_list<std::pair<const char*, const char*>> all) {
  Properties list(pa.proplist_new(), pa.proplist_free);
  for (const auto& [key, value] : all) {
    if (list != nullptr && value != nullptr && pa.proplist_sets(list.get(), key, value) < 0) {
      list.reset();
    }
  }
  return list;
}

}  // namespace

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
  const Properties about = properties(pa_, {{PA_PROP_APPLICATION_NAME, program_name()},
                                            {PA_PROP_APPLICATION_ICON_NAME, "audio-x-generic"}});
  if (about == nullptr) return false;
  context_ =
      pa_.context_new_with_proplist(pa_.mainloop_get_api(loop_), program_name(), about.get());
  if (context_ == nullptr) return false;
  return pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseConnection::new_stream(const pa_sample_spec& spec) {
  const char* what = &kSound != nullptr ? kSound.media_name : program_name();
  // The daemon keys what a user sets for a stream (its volume, its sink) by
  // its role where it has one, as every player of that role's: by this id,
  // it keys it by the program, as it would one with no role.
  const std::string restored = std::string("sink-input-by-application-name:") + program_name();
  const Properties about =
      properties(pa_, {{PA_PROP_MEDIA_NAME, what},
                       {PA_PROP_MEDIA_ROLE, &kSound != nullptr ? kSound.role : nullptr},
                       {"module-stream-restore.id", restored.c_str()}});
  if (about == nullptr) return false;
  if (stream_ != nullptr) {
    pa_.stream_disconnect(stream_);
    pa_.stream_unref(stream_);
  }
  stream_ = pa_.stream_new_with_proplist(context_, what, &spec, nullptr, about.get());
  return stream_ != nullptr;
}

Outcome PulseConnection::healthy() const {
  return PA_CONTEXT_IS_GOOD(pa_.context_get_state(context_)) &&
                 (stream_ == nullptr || PA_STREAM_IS_GOOD(pa_.stream_get_state(stream_)))
             ? Outcome::done
             : Outcome::lost;
}

Outcome PulseConnection::iterate(Patience& patience, int at_most_ms) const {
  const int slice = std::min(patience.slice_ms(), at_most_ms);
  if (slice <= 0) return Outcome::stalled;
  const Clock::time_point began = Clock::now();
  if (pa_.mainloop_prepare(loop_, slice * 1000) < 0 || pa_.mainloop_poll(loop_) < 0 ||
      pa_.mainloop_dispatch(loop_) < 0) {
    return Outcome::lost;
  }
  patience.count_wait(began, slice);
  return Outcome::done;
}

void PulseConnection::hear() const {
  for (int round = 0; round < 64; ++round) {
    if (pa_.mainloop_prepare(loop_, 0) < 0 || pa_.mainloop_poll(loop_) < 0) break;
    if (pa_.mainloop_dispatch(loop_) <= 0) break;
  }
}

Outcome PulseConnection::complete(pa_operation* op, Patience& patience) const {
  const Outcome ended = wait_for(
      [this, op] { return pa_.operation_get_state(op) != PA_OPERATION_RUNNING; }, patience);
  const bool cancelled =
      ended == Outcome::done && pa_.operation_get_state(op) == PA_OPERATION_CANCELLED;
  pa_.operation_unref(op);
  // libpulse cancels what a server that died was asked, as it fails the
  // connection; nothing else here cancels an operation.
  return cancelled ? Outcome::lost : ended;
}

PulseConnection::Timing PulseConnection::timing(Patience& patience) const {
  pa_operation* op = pa_.stream_update_timing_info(stream_, nullptr, nullptr);
  if (op == nullptr) return {Outcome::lost, nullptr};
  if (const Outcome ended = complete(op, patience); ended != Outcome::done) return {ended, nullptr};
  // Answered, the stream has its timing; without it, the stream failed.
  const pa_timing_info* info = pa_.stream_get_timing_info(stream_);
  return {info != nullptr ? Outcome::done : Outcome::lost, info};
}

}  // namespace tone
