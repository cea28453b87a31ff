// Band-limited square wave, continuous in phase from one request to the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tone {

class SquareSynth {
 public:
  // Peak level as a fraction of full scale: audible, well below clipping.
  static constexpr double kLevel = 0.25;
  // Length of the fade where sound starts or stops.
  static constexpr double kRampSeconds = 0.0005;

  explicit SquareSynth(unsigned rate);

  unsigned rate() const { return rate_; }
  // Whether `frequency` can be produced at this rate (below Nyquist).
  bool can_produce(std::uint32_t frequency) const { return 2ULL * frequency < rate_; }

  // Switches to `frequency` from the next sample on; 0, or a frequency that
  // cannot be produced, fades to silence.
  void set_frequency(std::uint32_t frequency);

  // Frames for the next `duration_ms`, counted from the stream's start so
  // that rounding never accumulates into drift. In 64 bits: the longest
  // request lasts more frames than a 32-bit size_t counts.
  std::uint64_t frames_for(std::uint32_t duration_ms);
  std::size_t ramp_frames() const { return ramp_frames_; }
  // Starts the fade to silence that ends a stream, and returns how many
  // frames it takes: none when already silent.
  std::size_t fade_out();
  bool silent() const { return gain_ == 0.0 && target_ == 0.0; }

  void render(std::int16_t* out, std::size_t frames);

 private:
  std::int16_t next_sample();

  unsigned rate_;
  std::size_t ramp_frames_;
  double gain_step_;
  // The phase in ticks of 1/rate of a cycle, [0, rate): whole numbers, so
  // that a tone's phase is exact however it is rendered in pieces, and a
  // flat top of the square is skipped over in one step.
  std::uint32_t phase_ = 0;
  std::uint32_t frequency_ = 0;  // ticks a frame
  double gain_ = 0.0;
  double target_ = 0.0;
  std::uint64_t elapsed_ms_ = 0;
  std::uint64_t elapsed_frames_ = 0;
};

}  // namespace tone
