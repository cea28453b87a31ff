// How a stream starts, and plays on once it ran dry, by the server that
// plays it. The PulseAudio daemon rewinds its sink to play a stream at
// once; PipeWire never rewinds. Any server that does not say it is
// PipeWire is taken to rewind. The stream asks the policy at each turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pulse_connection.h"
#include "sink.h"

namespace tone {

// The stream's format: the synth's own, mono S16.
inline constexpr pa_sample_spec kPulseSpec{PA_SAMPLE_S16LE, kPreferredRate, 1};
inline constexpr std::size_t kPulseFrameBytes = sizeof(std::int16_t);
inline constexpr std::size_t kPulseLeadBytes =
    std::size_t{kPreferredRate} / 1000 * kLeadMs * kPulseFrameBytes;

class ServerPolicy {
 public:
  // Learns who the server is, which decides all that follows: before the
  // stream is made.
  Outcome learn(const PulseConnection& connection, Patience& patience);
  // Listens for the server's word that it has begun to play the stream:
  // before the stream is connected.
  void follow(const PulseConnection& connection);

  // How the stream is connected.
  pa_buffer_attr attr_at_connect() const;
  // The sink the server plays a stream on that names none, as it said.
  const std::string& default_sink() const { return default_sink_; }
  // Before the first lead is sent: waits, where the server rewinds, until it
  // plays the stream, for as long as its sink holds and then as `patience`
  // allows.
  Outcome wait_before_lead(const PulseConnection& connection, Patience& patience);
  // After the first lead was sent.
  Outcome after_lead(const PulseConnection& connection) const;
  // How many more bytes the stream may queue, by the server's `timing`, so
  // that what it queues and what its sink holds stay within the lead beyond
  // the latency the sink is configured for. A server may take far more (a
  // sink of long latency, PULSE_LATENCY_MSEC); a request would then return
  // that much before its tone is heard.
  std::size_t room_within_lead(const pa_timing_info& timing) const;
  // Once the server said the stream ran dry: sets `silence`, the frames to
  // send before the next sound.
  Outcome after_running_dry(const PulseConnection& connection, Patience& patience,
                            std::size_t& silence) const;

 private:
  std::string default_sink_;
  bool rewinds_ = true;   // until the server says who it is
  bool playing_ = false;  // the server has begun to play the stream
};

}  // namespace tone
