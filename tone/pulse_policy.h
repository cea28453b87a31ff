// How a stream starts, and plays on once it ran dry, by the server that
// plays it. The PulseAudio daemon rewinds its sink to play a stream at
// once; PipeWire never rewinds. The stream asks the policy at each turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pulse_connection.h"
#include "sink.h"

namespace tone {

// The stream's format: the synth's own, mono S16.
inline constexpr std::size_t kPulseFrameBytes = sizeof(std::int16_t);

class ServerPolicy {
 public:
  // Learns who the server is, which decides all that follows.
  bool learn(const PulseConnection& connection, Patience& patience);
  // Follows the stream, which the server says it has begun to play.
  void follow(const PulseConnection& connection);

  // How the stream is connected.
  pa_buffer_attr attr_at_connect() const;
  // Before the first lead is sent: false when the server was lost.
  bool before_lead(const PulseConnection& connection, Patience& patience);
  // After the first lead was sent.
  bool after_lead(const PulseConnection& connection, Patience& patience) const;
  // Once the server said the stream ran dry: sets `silence`, the frames to
  // send before the next sound.
  bool after_running_dry(const PulseConnection& connection, Patience& patience,
                         std::size_t& silence) const;

 private:
  bool rewinds_ = true;   // until the server says who it is
  bool playing_ = false;  // the server has begun to play the stream
};

}  // namespace tone
