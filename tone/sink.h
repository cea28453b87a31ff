// A stream to the sound output. Each backend lives in a file of its own.
#pragma once

#include <cstddef>
#include <memory>

#include "outcome.h"
#include "patience.h"
#include "square_synth.h"

namespace tone {

// How far, in ms, the output may run ahead of what is heard: how early a
// request may return, and enough that the next one is queued before the
// output runs dry, even on a busy machine. The output is refilled once it
// is down to two thirds of it, so a longer lead also means fewer wake-ups.
inline constexpr unsigned kLeadMs = 160;
inline constexpr unsigned kPreferredRate = 48000;

class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;

  virtual unsigned rate() const = 0;
  // Queues `frames` frames rendered by `synth`, and leaves `frames` at what
  // it did not take; every wait is `patience`'s.
  virtual Outcome play(SquareSynth& synth, std::size_t& frames, Patience& patience) = 0;
  // Waits, as `patience` allows, for everything queued to be heard.
  virtual void drain(Patience& patience) = 0;
};

// What an output's opener found: a sink, nothing, or a sound server that
// took the connection and did not answer within the patience. The server
// answers to libpulse and to ALSA's plugins alike, so the outputs after it
// would only meet it again.
struct Opened {
  std::unique_ptr<Sink> sink;
  bool server_stuck = false;
};

using Opener = Opened (*)(Patience& patience);
Opened open_pulse_sink(Patience& patience);
Opened open_alsa_sink(Patience& patience);

}  // namespace tone
