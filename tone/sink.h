// A stream to the sound output. Each backend lives in a file of its own.
#pragma once

#include <cstddef>
#include <memory>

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
  // Queues `frames` frames rendered by `synth` and returns once the last of
  // them is queued. False when it gave up first, with `frames` left at what
  // it did not take; every wait is `patience`'s.
  virtual bool play(SquareSynth& synth, std::size_t& frames, Patience& patience) = 0;
  // Waits, as `patience` allows, for everything queued to be heard.
  virtual void drain(Patience& patience) = 0;
};

// Each returns null when its output cannot be opened. The sound server
// answers to libpulse and to ALSA's plugins alike: `server_stuck` is set
// when one took the connection but did not answer within `patience`, so
// that ALSA need not meet it too.
std::unique_ptr<Sink> open_pulse_sink(Patience& patience, bool& server_stuck);
std::unique_ptr<Sink> open_alsa_sink();

}  // namespace tone
