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

// Looked up once, by the first request: a server that comes back is found
// where the first one was.
bool may_find_a_server() {
  static const bool found = server_may_be_found(environment_variable);
  return found;
}

constexpr std::size_t kLeadFrames = kPulseLeadBytes / kPulseFrameBytes;
// Held to the lead, the stream is refilled once a third of it is played.
constexpr std::size_t kRefillBytes = kPulseLeadBytes / 3;

class PulseSink final : public Sink {
 public:
  // Sets `stuck` when a server took the connection but did not answer in time.
  bool open(Patience& patience, bool& stuck) {
    if (!may_find_a_server() || !pa_.load() || !connection_.request()) return false;
    const bool opened = connect(patience);
    stuck = !opened && !patience.is_lost() && patience.out_of_time();
    return opened;
  }

  unsigned rate() const override { return kPreferredRate; }

  // Renders the first lead into a buffer of our own, and the rest straight
  // into the server's, so that the audio is never copied again.
  bool play(SquareSynth& synth, std::size_t& frames, Patience& patience) override {
    if (!started_) {
      const std::size_t held = first_.size();
      const std::size_t take = std::min(frames, kLeadFrames - held);
      first_.resize(held + take);
      synth.render(first_.data() + held, take);
      frames -= take;
      if (first_.size() < kLeadFrames) return true;
      if (!start(patience)) return false;
    }
    pa_stream* stream = connection_.stream();
    while (frames > 0) {
      if (!connection_.healthy(patience)) return false;
      std::size_t writable = pa_.stream_writable_size(stream);
      if (writable == static_cast<std::size_t>(-1)) return PulseConnection::fail(patience);
      if (writable < kPulseFrameBytes) {
        if (!room_while_suspended(writable, patience)) return false;
        if (writable < kPulseFrameBytes) {
          if (!wait_for_room(patience)) return false;
          continue;
        }
      }
      if (!hear_the_server(patience) || !connection_.healthy(patience)) return false;
      std::size_t bytes = std::min(writable, (silence_ + frames) * kPulseFrameBytes);
      if (!hold_to_lead(bytes, patience)) return false;
      if (bytes < kPulseFrameBytes) continue;
      void* data = nullptr;
      if (pa_.stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) {
        return PulseConnection::fail(patience);
      }
      const std::size_t count = bytes / kPulseFrameBytes;
      if (count == 0) {
        pa_.stream_cancel_write(stream);
        return PulseConnection::fail(patience);
      }
      auto* samples = static_cast<std::int16_t*>(data);
      const std::size_t quiet = std::min(count, silence_);
      std::fill_n(samples, quiet, std::int16_t{0});
      synth.render(samples + quiet, count - quiet);
      if (pa_.stream_write(stream, data, count * kPulseFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) <
          0) {
        return PulseConnection::fail(patience);
      }
      silence_ -= quiet;
      patience.progressed();
      frames -= count - quiet;
    }
    return true;
  }

  void drain(Patience& patience) override {
    // A run shorter than the lead starts only now.
    if (!connection_.healthy(patience) || !start(patience)) return;
    // What is queued and the sink's latency must pass before the server
    // can say that all was heard; only a stall beyond them is one.
    patience.begin(queued(patience));
    pa_operation* op = pa_.stream_drain(connection_.stream(), nullptr, nullptr);
    if (op == nullptr) {
      PulseConnection::fail(patience);
      return;
    }
    connection_.complete(op, patience);
  }

 private:
  bool connect(Patience& patience) {
    if (!connection_.wait_for(
            [this] { return pa_.context_get_state(connection_.context()) == PA_CONTEXT_READY; },
            patience)) {
      return false;
    }
    // Who the server is decides how the stream starts.
    return policy_.learn(connection_, patience) && open_stream(patience);
  }

  bool open_stream(Patience& patience) {
    if (!connection_.new_stream(kPulseSpec)) return false;
    pa_stream* stream = connection_.stream();
    pa_.stream_set_underflow_callback(
        stream, [](pa_stream*, void* self) { static_cast<PulseSink*>(self)->ran_dry_ = true; },
        this);
    policy_.follow(connection_);
    const pa_buffer_attr attr = policy_.attr_at_connect();
    if (pa_.stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                    nullptr) < 0) {
      return false;
    }
    return connection_.wait_for(
        [this, stream] { return pa_.stream_get_state(stream) == PA_STREAM_READY; }, patience);
  }

  // Sends the first lead in one piece, when the server's policy says.
  // Sent in one piece, the lead cannot run dry while a slow program writes
  // its first tones; it just starts later.
  bool start(Patience& patience) {
    if (started_) return true;
    started_ = true;
    // A run whose requests were all of no duration has no lead, and
    // libpulse aborts on an empty write.
    if (first_.empty()) return true;
    if (!policy_.wait_before_lead(connection_, patience)) return false;
    const bool sent =
        pa_.stream_write(connection_.stream(), first_.data(), first_.size() * kPulseFrameBytes,
                         nullptr, 0, PA_SEEK_RELATIVE_ON_READ) >= 0;
    first_ = {};
    ran_dry_ = false;  // before the lead, as it always is
    if (!sent) return PulseConnection::fail(patience);
    patience.progressed();
    return policy_.after_lead(connection_, patience);
  }

  // A suspended sink holds nothing; resumed, it may take at once all it is
  // configured to hold and a cycle more, beyond what the server asks the
  // stream to queue. With no more queued the stream runs dry as the sink
  // resumes, and where the sink cannot rewind, the silence sent for that is
  // heard. So while the sink is suspended, `writable` grows to what the lead
  // and the sink may hold together.
  bool room_while_suspended(std::size_t& writable, Patience& patience) {
    if (pa_.stream_is_suspended(connection_.stream()) != 1) return true;
    const pa_timing_info* timing = connection_.timing_info(patience);
    if (timing == nullptr) return false;
    writable = std::max(writable, policy_.room_within_lead(*timing));
    return true;
  }

  // A suspended sink reads nothing until it is resumed (pasuspender, a
  // device held elsewhere): while the server says so and still answers,
  // the wait is no stall, as for a program stopped (Ctrl-Z). Each caller
  // has just had the server answer for its timing where the sink is
  // suspended.
  bool wait_for_room(Patience& patience, int at_most_ms = Patience::kSliceMs) {
    if (pa_.stream_is_suspended(connection_.stream()) == 1) patience.excuse(at_most_ms);
    return connection_.iterate(patience, at_most_ms);
  }

  // Where the server would take more than the lead, cuts `bytes` to what
  // keeps the queue within it, and to 0 after waiting where that is too
  // little to be worth a write. Silence owed after the stream ran dry goes
  // as before: the server rewinds over it.
  bool hold_to_lead(std::size_t& bytes, Patience& patience) {
    pa_stream* stream = connection_.stream();
    const pa_buffer_attr* attr = pa_.stream_get_buffer_attr(stream);
    if (silence_ > 0 || attr == nullptr || attr->tlength <= kPulseLeadBytes) return true;
    const pa_timing_info* timing = connection_.timing_info(patience);
    if (timing == nullptr) return false;
    if (timing->read_index > played_) {
      played_ = timing->read_index;
      patience.progressed();
    }
    // Playing again, the stream may stop once more (a pause, a suspension).
    if (timing->playing) triggered_ = false;
    const std::size_t room = policy_.room_within_lead(*timing);
    const std::size_t worth = std::min(bytes, kRefillBytes);
    if (room >= worth) {
      bytes = std::min(bytes, room);
      return true;
    }
    bytes = 0;
    // A server that prebuffers more than the lead would never play it.
    if (!timing->playing && !triggered_) {
      pa_operation* op = pa_.stream_trigger(stream, nullptr, nullptr);
      if (op == nullptr) return PulseConnection::fail(patience);
      pa_.operation_unref(op);
      triggered_ = true;
    }
    // Until that much is played, and no sooner than an eighth of the lead:
    // a server plays a cycle at a time, and the queue holds over twice that.
    const std::size_t per_ms = kPulseLeadBytes / kLeadMs;
    const auto until_ms = static_cast<int>((worth - room + per_ms - 1) / per_ms);
    return wait_for_room(patience, std::max(until_ms, static_cast<int>(kLeadMs / 8)));
  }

  // Reads all the server has said, before answering its requests for more:
  // its word that the stream ran dry comes after them.
  bool hear_the_server(Patience& patience) {
    connection_.hear();
    if (!ran_dry_) return true;
    ran_dry_ = false;
    return policy_.after_running_dry(connection_, patience, silence_);
  }

  // How long what is queued and the sink's latency take to be heard.
  Patience::Duration queued(Patience& patience) {
    const pa_timing_info* timing = connection_.timing_info(patience);
    if (timing == nullptr) return Patience::Duration::zero();
    const std::int64_t bytes = std::max<std::int64_t>(0, timing->write_index - timing->read_index);
    const auto per_second = static_cast<std::int64_t>(kPreferredRate * kPulseFrameBytes);
    return std::chrono::microseconds(timing->sink_usec) +
           std::chrono::microseconds(timing->transport_usec) +
           std::chrono::microseconds(bytes * 1000000 / per_second);
  }

  Pulse pa_;
  PulseConnection connection_{pa_};
  ServerPolicy policy_;
  bool started_ = false;
  bool ran_dry_ = false;             // the server said so since we last wrote
  bool triggered_ = false;           // asked to play, and not yet seen playing
  std::int64_t played_ = 0;          // the server's read index, last we asked
  std::size_t silence_ = 0;          // frames to send before the next sound
  std::vector<std::int16_t> first_;  // the first lead, until it is sent
};

}  // namespace

std::unique_ptr<Sink> open_pulse_sink(Patience& patience, bool& server_stuck) {
  auto sink = std::make_unique<PulseSink>();
  if (!sink->open(patience, server_stuck)) return nullptr;
  return sink;
}

}  // namespace tone
