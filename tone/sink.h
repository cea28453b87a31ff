// A stream to the sound output. Each backend lives in a file of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "square_synth.h"

namespace tone {

using Clock = std::chrono::steady_clock;

// How far, in ms, the output may run ahead of what is heard: how early a
// request may return, and enough that the next one is queued before the
// output runs dry, even on a busy machine. The output is refilled a third
// of it at a time, so a longer lead also means fewer wake-ups.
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
  // them is queued. False when the output failed or `deadline` passed.
  virtual bool play(SquareSynth& synth, std::size_t frames, Clock::time_point deadline) = 0;
  // Waits, until `deadline` at most, for everything queued to be heard.
  virtual void drain(Clock::time_point deadline) = 0;
};

// Each returns null when its output cannot be opened.
std::unique_ptr<Sink> open_pulse_sink(Clock::time_point deadline);
std::unique_ptr<Sink> open_alsa_sink();

}  // namespace tone
