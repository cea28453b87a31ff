// Output through a sound server that speaks the PulseAudio protocol.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "pulse_connection.h"
#include "pulse_policy.h"
#include "server_lookup.h"
#include "sink.h"

namespace tone {
namespace {

// Looked up once, by the first request: a server restarted listens where
// the first one did.
bool may_find_a_server() {
  static const bool found = server_may_be_found(environment_variable);
  return found;
}

constexpr std::size_t kLeadFrames = kPulseLeadBytes / kPulseFrameBytes;
// Held to the lead, the stream is refilled once a third of it is played.
constexpr std::size_t kRefillBytes = kPulseLeadBytes / 3;

class PulseSink final : public Sink {
 public:
  // Lost, too, where no server is there to ask.
  Outcome open(Patience& patience) {
    if (!may_find_a_server() || !pa_.load() || !connection_.request()) return Outcome::lost;
    return connect(patience);
  }

  unsigned rate() const override { return kPreferredRate; }

  Outcome play(SquareSynth& synth, std::size_t& frames, Patience& patience) override {
    if (phase_ == Phase::gathering) {
      gather(synth, frames);
      if (first_.size() < kLeadFrames) return Outcome::done;
      if (const Outcome started = start(patience); started != Outcome::done) return started;
    }
    while (frames > 0) {
      if (const Outcome wrote = write_some(synth, frames, patience); wrote != Outcome::done) {
        return wrote;
      }
    }
    return Outcome::done;
  }

  void drain(Patience& patience) override {
    // A run shorter than the lead starts only now.
    if (connection_.healthy() != Outcome::done || start(patience) != Outcome::done) return;
    // What is queued and the sink's latency must pass before the server
    // can say that all was heard; only a stall beyond them is one.
    patience.new_request(queued(patience));
    pa_operation* op = pa_.stream_drain(connection_.stream(), nullptr, nullptr);
    if (op != nullptr) connection_.complete(op, patience);
  }

 private:
  enum class Phase {
    gathering,  // the first lead, rendered into a buffer of our own
    playing,    // rendered straight into the server's buffer, held to the lead
    refilling,  // ran dry: silence owed before the next sound
  };

  Outcome connect(Patience& patience) {
    const Outcome ready = connection_.wait_for(
        [this] { return pa_.context_get_state(connection_.context()) == PA_CONTEXT_READY; },
        patience);
    if (ready != Outcome::done) return ready;
    // Who the server is decides how the stream starts.
    if (const Outcome learnt = policy_.learn(connection_, patience); learnt != Outcome::done) {
      return learnt;
    }
    if (!connection_.new_stream(kPulseSpec)) return Outcome::lost;
    pa_stream* stream = connection_.stream();
    pa_.stream_set_underflow_callback(
        stream, [](pa_stream*, void* self) { static_cast<PulseSink*>(self)->ran_dry_ = true; },
        this);
    policy_.follow(connection_);
    const pa_buffer_attr attr = policy_.attr_at_connect();
    if (pa_.stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                    nullptr) < 0) {
      return Outcome::lost;
    }
    return connection_.wait_for(
        [this, stream] { return pa_.stream_get_state(stream) == PA_STREAM_READY; }, patience);
  }

  void gather(SquareSynth& synth, std::size_t& frames) {
    const std::size_t held = first_.size();
    const std::size_t take = std::min(frames, kLeadFrames - held);
    first_.resize(held + take);
    synth.render(first_.data() + held, take);
    frames -= take;
  }

  // Sends the first lead in one piece, when the server's policy says:
  // sent so, it cannot run dry while a slow program writes its first
  // tones; it just starts later.
  Outcome start(Patience& patience) {
    if (phase_ != Phase::gathering) return Outcome::done;
    phase_ = Phase::playing;
    // A run whose requests were all of no duration has no lead, and
    // libpulse aborts on an empty write.
    if (first_.empty()) return Outcome::done;
    if (const Outcome waited = policy_.wait_before_lead(connection_, patience);
        waited != Outcome::done) {
      return waited;
    }
    const bool sent =
        pa_.stream_write(connection_.stream(), first_.data(), first_.size() * kPulseFrameBytes,
                         nullptr, 0, PA_SEEK_RELATIVE_ON_READ) >= 0;
    first_ = {};
    ran_dry_ = false;  // before the lead, as it always is
    if (!sent) return Outcome::lost;
    patience.progressed();
    return policy_.after_lead(connection_);
  }

  // One round of the write loop: room, the server's word, and what the
  // lead leaves room for, written.
  Outcome write_some(SquareSynth& synth, std::size_t& frames, Patience& patience) {
    if (const Outcome health = connection_.healthy(); health != Outcome::done) return health;
    std::size_t writable = pa_.stream_writable_size(connection_.stream());
    if (writable == static_cast<std::size_t>(-1)) return Outcome::lost;
    if (writable < kPulseFrameBytes) {
      if (const Outcome room = room_while_suspended(writable, patience); room != Outcome::done) {
        return room;
      }
      if (writable < kPulseFrameBytes) return wait_for_room(patience);
    }
    if (const Outcome heard = hear_the_server(patience); heard != Outcome::done) return heard;
    if (const Outcome health = connection_.healthy(); health != Outcome::done) return health;
    std::size_t bytes = std::min(writable, (silence_ + frames) * kPulseFrameBytes);
    if (const Outcome held = hold_to_lead(bytes, patience); held != Outcome::done) return held;
    if (bytes < kPulseFrameBytes) return Outcome::done;
    return write(synth, frames, bytes, patience);
  }

  // Renders `bytes` of what is owed, silence first, into the server's own
  // buffer, so that the audio is never copied again.
  Outcome write(SquareSynth& synth, std::size_t& frames, std::size_t bytes, Patience& patience) {
    pa_stream* stream = connection_.stream();
    void* data = nullptr;
    if (pa_.stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) return Outcome::lost;
    const std::size_t count = bytes / kPulseFrameBytes;
    if (count == 0) {
      pa_.stream_cancel_write(stream);
      return Outcome::lost;
    }
    auto* samples = static_cast<std::int16_t*>(data);
    const std::size_t quiet = std::min(count, silence_);
    std::fill_n(samples, quiet, std::int16_t{0});
    synth.render(samples + quiet, count - quiet);
    if (pa_.stream_write(stream, data, count * kPulseFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) <
        0) {
      return Outcome::lost;
    }
    silence_ -= quiet;
    if (phase_ == Phase::refilling && silence_ == 0) phase_ = Phase::playing;
    patience.progressed();
    frames -= count - quiet;
    return Outcome::done;
  }

  // Resumed, a suspended sink may take at once all it is configured to
  // hold, more than the server lets the stream queue, and run it dry: while
  // it is suspended, `writable` grows to what the lead and the sink may
  // hold together (docs/faults.md).
  Outcome room_while_suspended(std::size_t& writable, Patience& patience) {
    if (pa_.stream_is_suspended(connection_.stream()) != 1) return Outcome::done;
    const PulseConnection::Timing timing = connection_.timing(patience);
    if (timing.outcome != Outcome::done) return timing.outcome;
    writable = std::max(writable, policy_.room_within_lead(*timing.info));
    return Outcome::done;
  }

  // A suspended sink reads nothing until it is resumed (pasuspender, a
  // device held elsewhere): while the server says so and still answers,
  // the wait is no stall, as for a program stopped (Ctrl-Z).
  Outcome wait_for_room(Patience& patience, int at_most_ms = Patience::kSliceMs) {
    if (pa_.stream_is_suspended(connection_.stream()) == 1) patience.excuse_next_ms(at_most_ms);
    return connection_.iterate(patience, at_most_ms);
  }

  // Where the server would take more than the lead, cuts `bytes` to what
  // keeps the queue within it, and to 0 after waiting where that is too
  // little to be worth a write. Silence owed after the stream ran dry goes
  // as before: the server rewinds over it.
  Outcome hold_to_lead(std::size_t& bytes, Patience& patience) {
    pa_stream* stream = connection_.stream();
    const pa_buffer_attr* attr = pa_.stream_get_buffer_attr(stream);
    if (phase_ == Phase::refilling || attr == nullptr || attr->tlength <= kPulseLeadBytes) {
      return Outcome::done;
    }
    const PulseConnection::Timing timing = connection_.timing(patience);
    if (timing.outcome != Outcome::done) return timing.outcome;
    if (timing.info->read_index > played_) {
      played_ = timing.info->read_index;
      patience.progressed();
    }
    // Playing again, the stream may stop once more (a pause, a suspension).
    if (timing.info->playing) asked_to_play_ = false;
    const std::size_t room = policy_.room_within_lead(*timing.info);
    const std::size_t worth = std::min(bytes, kRefillBytes);
    if (room >= worth) {
      bytes = std::min(bytes, room);
      return Outcome::done;
    }
    bytes = 0;
    // A server that prebuffers more than the lead would never play it.
    if (!timing.info->playing && !asked_to_play_) {
      pa_operation* op = pa_.stream_trigger(stream, nullptr, nullptr);
      if (op == nullptr) return Outcome::lost;
      pa_.operation_unref(op);
      asked_to_play_ = true;
    }
    // Until that much is played, and no sooner than an eighth of the lead:
    // a server plays a cycle at a time, and the queue holds over twice that.
    const std::size_t per_ms = kPulseLeadBytes / kLeadMs;
    const auto until_ms = static_cast<int>((worth - room + per_ms - 1) / per_ms);
    return wait_for_room(patience, std::max(until_ms, static_cast<int>(kLeadMs / 8)));
  }

  // Reads all the server has said, before answering its requests for more:
  // its word that the stream ran dry comes after them.
  Outcome hear_the_server(Patience& patience) {
    connection_.hear();
    if (!ran_dry_) return Outcome::done;
    ran_dry_ = false;
    const Outcome dry = policy_.after_running_dry(connection_, patience, silence_);
    if (silence_ > 0) phase_ = Phase::refilling;
    return dry;
  }

  // How long what is queued and the sink's latency take to be heard.
  Patience::Duration queued(Patience& patience) {
    const PulseConnection::Timing timing = connection_.timing(patience);
    if (timing.outcome != Outcome::done) return Patience::Duration::zero();
    const std::int64_t bytes =
        std::max<std::int64_t>(0, timing.info->write_index - timing.info->read_index);
    const auto per_second = static_cast<std::int64_t>(kPreferredRate * kPulseFrameBytes);
    return std::chrono::microseconds(timing.info->sink_usec) +
           std::chrono::microseconds(timing.info->transport_usec) +
           std::chrono::microseconds(bytes * 1000000 / per_second);
  }

  Pulse pa_;
  PulseConnection connection_{pa_};
  ServerPolicy policy_;
  Phase phase_ = Phase::gathering;
  std::vector<std::int16_t> first_;  // the first lead, while gathering
  std::size_t silence_ = 0;          // frames owed while refilling
  bool ran_dry_ = false;             // the server said so since it was last heard
  bool asked_to_play_ = false;       // a queue it held back, not yet seen playing
  std::int64_t played_ = 0;          // the server's read index, last asked
};

}  // namespace

Opened open_pulse_sink(Patience& patience) {
  auto sink = std::make_unique<PulseSink>();
  const Outcome opened = sink->open(patience);
  if (opened == Outcome::done) return {std::move(sink), false};
  return {nullptr, opened == Outcome::stalled};
}

}  // namespace tone
