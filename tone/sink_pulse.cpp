// Output through a sound server that speaks the PulseAudio protocol.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "pulse_connection.h"
#include "pulse_policy.h"
#include "pulse_queue.h"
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

// Makes the stream and connects it to `sink`, or where null to the one the
// user named (PULSE_SINK, client.conf) or the server's default.
Outcome connect_to(PulseConnection& connection, ServerPolicy& policy, const char* sink,
                   pa_stream_notify_cb_t ran_dry, void* self, Patience& patience) {
  const Pulse& pa = connection.pa();
  if (!connection.new_stream(kPulseSpec)) return Outcome::lost;
  pa_stream* stream = connection.stream();
  pa.stream_set_underflow_callback(stream, ran_dry, self);
  policy.follow(connection);
  const pa_buffer_attr attr = policy.attr_at_connect();
  if (pa.stream_connect_playback(stream, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) <
      0) {
    return Outcome::lost;
  }
  return connection.wait_for([&] { return pa.stream_get_state(stream) == PA_STREAM_READY; },
                             patience);
}

// Connects the stream, once the server has said who it is: that decides
// how it starts. `ran_dry` hears the server say the stream ran dry. A sink
// the user named that is not there fails the stream on the daemon: the
// server's default sink plays it then, as PipeWire's does.
Outcome connect(PulseConnection& connection, ServerPolicy& policy, pa_stream_notify_cb_t ran_dry,
                void* self, Patience& patience) {
  const Pulse& pa = connection.pa();
  const Outcome ready = connection.wait_for(
      [&] { return pa.context_get_state(connection.context()) == PA_CONTEXT_READY; }, patience);
  if (ready != Outcome::done) return ready;
  if (const Outcome learnt = policy.learn(connection, patience); learnt != Outcome::done) {
    return learnt;
  }
  const Outcome connected = connect_to(connection, policy, nullptr, ran_dry, self, patience);
  if (connected != Outcome::lost || pa.context_errno(connection.context()) != PA_ERR_NOENTITY ||
      policy.default_sink().empty() ||
      !PA_CONTEXT_IS_GOOD(pa.context_get_state(connection.context()))) {
    return connected;
  }
  return connect_to(connection, policy, policy.default_sink().c_str(), ran_dry, self, patience);
}

// The first lead, rendered into a buffer of our own and sent in one piece
// when the server's policy says: sent so, it cannot run dry while a slow
// program writes its first tones; it just starts later.
class FirstLead {
 public:
  // Takes what it still lacks of `frames`; true once it is whole.
  bool gather(SquareSynth& synth, std::size_t& frames) {
    const std::size_t held = frames_.size();
    const std::size_t take = std::min(frames, kLeadFrames - held);
    frames_.resize(held + take);
    synth.render(frames_.data() + held, take);
    frames -= take;
    return frames_.size() == kLeadFrames;
  }

  Outcome send(const PulseConnection& connection, ServerPolicy& policy, Patience& patience) {
    // A run whose requests were all of no duration has no lead, and
    // libpulse aborts on an empty write.
    if (frames_.empty()) return Outcome::done;
    if (const Outcome waited = policy.wait_before_lead(connection, patience);
        waited != Outcome::done) {
      return waited;
    }
    const bool sent = connection.pa().stream_write(connection.stream(), frames_.data(),
                                                   frames_.size() * kPulseFrameBytes, nullptr, 0,
                                                   PA_SEEK_RELATIVE_ON_READ) >= 0;
    frames_ = {};
    if (!sent) return Outcome::lost;
    patience.progressed();
    return policy.after_lead(connection);
  }

 private:
  std::vector<std::int16_t> frames_;
};

class PulseSink final : public Sink {
 public:
  // Lost, too, where no server is there to ask.
  Outcome open(Patience& patience) {
    if (!may_find_a_server() || !pa_.load() || !connection_.request()) return Outcome::lost;
    return connect(
        connection_, policy_,
        [](pa_stream*, void* self) { static_cast<PulseSink*>(self)->ran_dry_ = true; }, this,
        patience);
  }

  unsigned rate() const override { return kPreferredRate; }

  Outcome play(SquareSynth& synth, std::size_t& frames, Patience& patience) override {
    if (phase_ == Phase::gathering) {
      if (!lead_.gather(synth, frames)) return Outcome::done;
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
    patience.new_request(queue_.queued(patience));
    pa_operation* op = pa_.stream_drain(connection_.stream(), nullptr, nullptr);
    if (op != nullptr) connection_.complete(op, patience);
  }

 private:
  enum class Phase {
    gathering,  // the first lead, rendered into a buffer of our own
    playing,    // rendered straight into the server's buffer, held to the lead
    refilling,  // ran dry: silence owed before the next sound
  };

  // Sends the first lead once the run has had one, or ends; from then on
  // the stream plays.
  Outcome start(Patience& patience) {
    if (phase_ != Phase::gathering) return Outcome::done;
    phase_ = Phase::playing;
    const Outcome sent = lead_.send(connection_, policy_, patience);
    ran_dry_ = false;  // before the lead, as it always is
    return sent;
  }

  // One round of the write loop: room, the server's word, and what the
  // lead leaves room for, written.
  Outcome write_some(SquareSynth& synth, std::size_t& frames, Patience& patience) {
    if (const Outcome health = connection_.healthy(); health != Outcome::done) return health;
    std::size_t writable = pa_.stream_writable_size(connection_.stream());
    if (writable == static_cast<std::size_t>(-1)) return Outcome::lost;
    if (writable < kPulseFrameBytes) {
      if (const Outcome room = queue_.room_while_suspended(writable, patience);
          room != Outcome::done) {
        return room;
      }
      if (writable < kPulseFrameBytes) return queue_.wait_for_room(patience);
    }
    if (const Outcome heard = hear_the_server(patience); heard != Outcome::done) return heard;
    if (const Outcome health = connection_.healthy(); health != Outcome::done) return health;
    std::size_t bytes = std::min(writable, (silence_ + frames) * kPulseFrameBytes);
    // Silence owed after the stream ran dry goes as before: the server
    // rewinds over it.
    if (phase_ != Phase::refilling) {
      if (const Outcome held = queue_.hold_to_lead(bytes, patience); held != Outcome::done) {
        return held;
      }
    }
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

  Pulse pa_;
  PulseConnection connection_{pa_};
  ServerPolicy policy_;
  PulseQueue queue_{connection_, policy_};
  Phase phase_ = Phase::gathering;
  FirstLead lead_;
  std::size_t silence_ = 0;  // frames owed while refilling
  bool ran_dry_ = false;     // the server said so since it was last heard
};

}  // namespace

Opened open_pulse_sink(Patience& patience) {
  auto sink = std::make_unique<PulseSink>();
  const Outcome opened = sink->open(patience);
  if (opened == Outcome::done) return {std::move(sink), false};
  return {nullptr, opened == Outcome::stalled};
}

}  // namespace tone
