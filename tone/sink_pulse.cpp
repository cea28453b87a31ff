// Output through a sound server that speaks the PulseAudio protocol.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "library.h"
#include "sink.h"

namespace tone {
namespace {

// Where libpulse's own log goes. It lives in the common library that
// libpulse loads, which has no public header; only pointers to it pass.
struct LogTarget;

// What this output uses of libpulse, resolved when the output opens.
struct Pulse {
  LogTarget* (*log_parse_target)(const char*) = nullptr;
  int (*log_set_target)(LogTarget*) = nullptr;
  void (*log_target_free)(LogTarget*) = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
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
  decltype(&pa_stream_get_state) stream_get_state = nullptr;
  decltype(&pa_stream_get_timing_info) stream_get_timing_info = nullptr;
  decltype(&pa_stream_new) stream_new = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_stream_update_timing_info) stream_update_timing_info = nullptr;
  decltype(&pa_stream_writable_size) stream_writable_size = nullptr;
  decltype(&pa_stream_write) stream_write = nullptr;

  // Loads libpulse with its log turned off, or not at all: the library
  // prints its errors on stderr, such as a home it cannot write to or a
  // runtime directory of another user, and the programs print nothing.
  bool load() {
    void* library = open_library("libpulse.so.0");
    if (library == nullptr || !bind(library, log_parse_target, "pa_log_parse_target") ||
        !bind(library, log_set_target, "pa_log_set_target") ||
        !bind(library, log_target_free, "pa_log_target_free")) {
      return false;
    }
    LogTarget* nowhere = log_parse_target("null");
    if (nowhere == nullptr) return false;
    const bool quiet = log_set_target(nowhere) >= 0;
    log_target_free(nowhere);
    return quiet && bind(library, context_connect, "pa_context_connect") &&
           bind(library, context_disconnect, "pa_context_disconnect") &&
           bind(library, context_get_server_info, "pa_context_get_server_info") &&
           bind(library, context_get_state, "pa_context_get_state") &&
           bind(library, context_new, "pa_context_new") &&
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
           bind(library, stream_get_state, "pa_stream_get_state") &&
           bind(library, stream_get_timing_info, "pa_stream_get_timing_info") &&
           bind(library, stream_new, "pa_stream_new") &&
           bind(library, stream_unref, "pa_stream_unref") &&
           bind(library, stream_update_timing_info, "pa_stream_update_timing_info") &&
           bind(library, stream_writable_size, "pa_stream_writable_size") &&
           bind(library, stream_write, "pa_stream_write");
  }
};

constexpr std::size_t kFrameBytes = sizeof(std::int16_t);
constexpr std::size_t kLeadFrames = std::size_t{kPreferredRate} / 1000 * kLeadMs;

class PulseSink final : public Sink {
 public:
  ~PulseSink() override {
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

  bool open(Clock::time_point deadline) {
    if (!pa_.load()) return false;
    loop_ = pa_.mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_.context_new(pa_.mainloop_get_api(loop_), "tone");
    if (context_ == nullptr) return false;
    // Never start a server on the user's behalf.
    if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (!wait_for([this] { return pa_.context_get_state(context_) == PA_CONTEXT_READY; },
                  deadline)) {
      return false;
    }

    // Who the server is (see start()), answered while the stream is made.
    pa_operation* info = pa_.context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* server, void* self) {
          static_cast<PulseSink*>(self)->rewinds_ =
              server == nullptr || server->server_name == nullptr ||
              std::strstr(server->server_name, "PipeWire") == nullptr;
        },
        this);
    if (info == nullptr) return false;
    if (!open_stream(deadline)) {
      pa_.operation_unref(info);
      return false;
    }
    return complete(info, deadline);
  }

  unsigned rate() const override { return kPreferredRate; }

  // Renders the first lead into a buffer of our own, and the rest straight
  // into the server's, so that the audio is never copied again.
  bool play(SquareSynth& synth, std::size_t frames, Clock::time_point deadline) override {
    if (!started_) {
      const std::size_t held = first_.size();
      const std::size_t take = std::min(frames, kLeadFrames - held);
      first_.resize(held + take);
      synth.render(first_.data() + held, take);
      frames -= take;
      if (first_.size() < kLeadFrames) return true;
      if (!start(deadline)) return false;
    }
    while (frames > 0) {
      if (!healthy()) return false;
      const std::size_t writable = pa_.stream_writable_size(stream_);
      if (writable == static_cast<std::size_t>(-1)) return false;
      if (writable < kFrameBytes) {
        if (!iterate(deadline)) return false;
        continue;
      }
      std::size_t bytes = std::min(writable, frames * kFrameBytes);
      void* data = nullptr;
      if (pa_.stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr) return false;
      const std::size_t count = bytes / kFrameBytes;
      if (count == 0) {
        pa_.stream_cancel_write(stream_);
        return false;
      }
      synth.render(static_cast<std::int16_t*>(data), count);
      if (pa_.stream_write(stream_, data, count * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return false;
      }
      frames -= count;
    }
    return true;
  }

  void drain(Clock::time_point deadline) override {
    // A run shorter than the lead starts only now.
    if (!healthy() || !start(deadline)) return;
    pa_operation* op = pa_.stream_drain(stream_, nullptr, nullptr);
    if (op != nullptr) complete(op, deadline);
  }

 private:
  bool open_stream(Clock::time_point deadline) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kPreferredRate, 1};
    stream_ = pa_.stream_new(context_, "tone", &spec, nullptr);
    if (stream_ == nullptr) return false;
    const auto bytes_for_ms = [](unsigned ms) {
      return static_cast<std::uint32_t>(std::size_t{kPreferredRate} / 1000 * ms * kFrameBytes);
    };
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes_for_ms(kLeadMs);
    // No prebuffering: the server plays the stream from the moment it is
    // connected, silence until the first tones arrive (see start()).
    attr.prebuf = 0;
    attr.minreq = bytes_for_ms(kLeadMs / 3);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_.stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                    nullptr) < 0) {
      return false;
    }
    return wait_for([this] { return pa_.stream_get_state(stream_) == PA_STREAM_READY; }, deadline);
  }

  // Sends the first lead in one piece, where the server is playing the
  // stream. Sound that reaches a server before it plays a stream makes
  // PulseAudio rewind its sink so that the stream is heard at once, and
  // whatever a sink's monitor had already passed on of what it rewinds over
  // is lost there: the start of the first tone. So a server that may rewind
  // gets the lead once it has begun to play the stream. PipeWire's never
  // rewinds, and would play the lead a whole cycle later for the wait.
  // Sent in one piece, the lead also cannot run dry while a slow program
  // writes its first tones; it just starts later.
  bool start(Clock::time_point deadline) {
    if (started_) return true;
    started_ = true;
    // A run whose requests were all of no duration has no lead, and
    // libpulse aborts on an empty write.
    if (first_.empty()) return true;
    if (rewinds_ && !wait_until_playing(deadline)) return false;
    const bool sent = pa_.stream_write(stream_, first_.data(), first_.size() * kFrameBytes, nullptr,
                                       0, PA_SEEK_RELATIVE_ON_READ) >= 0;
    first_ = {};
    return sent;
  }

  bool wait_until_playing(Clock::time_point deadline) {
    for (;;) {
      pa_operation* op = pa_.stream_update_timing_info(stream_, nullptr, nullptr);
      if (op == nullptr) return false;
      const bool updated = complete(op, deadline);
      const pa_timing_info* timing = updated ? pa_.stream_get_timing_info(stream_) : nullptr;
      if (timing == nullptr) return false;
      if (timing->read_index > 0) return true;
      if (!iterate(std::min(deadline, Clock::now() + std::chrono::milliseconds(1)))) return false;
    }
  }

  bool healthy() const {
    return pa_.context_get_state(context_) == PA_CONTEXT_READY &&
           pa_.stream_get_state(stream_) == PA_STREAM_READY;
  }

  // Runs one round of the main loop, waiting no later than `deadline`.
  bool iterate(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A request of weeks is still a bounded wait, not a negative (endless) one.
    const auto timeout =
        static_cast<int>(std::min<std::chrono::microseconds::rep>(left.count(), INT_MAX));
    if (pa_.mainloop_prepare(loop_, timeout) < 0) return false;
    if (pa_.mainloop_poll(loop_) < 0) return false;
    return pa_.mainloop_dispatch(loop_) >= 0;
  }

  // Waits, until `deadline` at most, for `op` to end, and lets it go.
  bool complete(pa_operation* op, Clock::time_point deadline) {
    const bool done = wait_for(
        [this, op] { return pa_.operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    pa_.operation_unref(op);
    return done;
  }

  template <typename Done>
  bool wait_for(Done done, Clock::time_point deadline) {
    while (!done()) {
      const pa_context_state_t state = pa_.context_get_state(context_);
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_.stream_get_state(stream_))) return false;
      if (!iterate(deadline)) return false;
    }
    return true;
  }

  Pulse pa_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool rewinds_ = true;  // until the server says who it is
  bool started_ = false;
  std::vector<std::int16_t> first_;  // the first lead, until it is sent
};

}  // namespace

std::unique_ptr<Sink> open_pulse_sink(Clock::time_point deadline) {
  auto sink = std::make_unique<PulseSink>();
  if (!sink->open(deadline)) return nullptr;
  return sink;
}

}  // namespace tone
