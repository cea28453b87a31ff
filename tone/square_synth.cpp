#include "square_synth.h"

#include <algorithm>

namespace tone {
namespace {

// Residual that smooths a unit step at phase 0 over one sample either side.
double poly_blep(double t, double dt) {
  if (t < dt) {
    t /= dt;
    return t + t - t * t - 1.0;
  }
  if (t > 1.0 - dt) {
    t = (t - 1.0) / dt;
    return t * t + t + t + 1.0;
  }
  return 0.0;
}

double square(double phase, double dt) {
  double value = phase < 0.5 ? 1.0 : -1.0;
  value += poly_blep(phase, dt);
  double falling = phase + 0.5;
  if (falling >= 1.0) falling -= 1.0;
  value -= poly_blep(falling, dt);
  return value;
}

// A sample at the wave's full level, before rounding.
constexpr double kScale = SquareSynth::kLevel * 32767.0;

// Half away from zero, as lround, without a call into libm per sample.
std::int16_t rounded(double value) {
  return static_cast<std::int16_t>(value < 0 ? value - 0.5 : value + 0.5);
}

}  // namespace

SquareSynth::SquareSynth(unsigned rate)
    : rate_(rate),
      ramp_frames_(std::max<std::size_t>(1, static_cast<std::size_t>(rate * kRampSeconds))),
      gain_step_(1.0 / static_cast<double>(ramp_frames_)) {}

void SquareSynth::set_frequency(std::uint32_t frequency) {
  if (frequency == 0 || !can_produce(frequency)) {
    // Keep the old frequency so that the fade-out continues the old tone.
    target_ = 0.0;
    return;
  }
  if (gain_ == 0.0) phase_ = 0;  // sound starts: begin at a zero crossing
  frequency_ = frequency;
  target_ = 1.0;
}

std::size_t SquareSynth::fade_out() {
  if (silent()) return 0;
  set_frequency(0);
  return ramp_frames_;
}

std::uint64_t SquareSynth::frames_for(std::uint32_t duration_ms) {
  elapsed_ms_ += duration_ms;
  const std::uint64_t end = elapsed_ms_ * rate_ / 1000;
  const std::uint64_t frames = end - elapsed_frames_;
  elapsed_frames_ = end;
  return frames;
}

void SquareSynth::render(std::int16_t* out, std::size_t frames) {
  while (frames > 0 && gain_ != target_) {
    if (gain_ < target_) {
      gain_ = std::min(target_, gain_ + gain_step_);
    } else {
      gain_ -= gain_step_;
      // Rounding can leave the last step a hair above silence.
      if (gain_ < gain_step_ / 2) gain_ = target_;
    }
    *out++ = gain_ == 0.0 ? std::int16_t{0} : next_sample();
    --frames;
  }
  // The rest holds one level: a steady tone, or silence.
  if (gain_ == 0.0) {
    std::fill_n(out, frames, std::int16_t{0});
    return;
  }
  // Away from its edges the wave sits exactly at one of two levels, which
  // need none of next_sample's arithmetic: an edge's smoothing reaches one
  // step either side of it. In ticks doubled, the high level lies from 2
  // steps to a cycle less 2, the low one from a cycle and 2 steps to two
  // cycles less 2.
  const std::uint64_t step = frequency_;
  const std::uint64_t cycle = rate_;
  const double level = gain_ * kScale;
  const std::int16_t high = rounded(level);
  const std::int16_t low = rounded(-level);
  while (frames > 0) {
    const std::uint64_t twice = 2 * std::uint64_t{phase_};
    std::uint64_t last = 0;  // the last tick at that level
    std::int16_t value = 0;
    if (twice >= 2 * step && twice + 2 * step <= cycle) {
      last = (cycle - 2 * step) / 2;
      value = high;
    } else if (twice >= cycle + 2 * step && phase_ + step <= cycle) {
      last = cycle - step;
      value = low;
    } else {
      *out++ = next_sample();
      --frames;
      continue;
    }
    const auto run =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames, (last - phase_) / step + 1));
    out = std::fill_n(out, run, value);
    phase_ = static_cast<std::uint32_t>(phase_ + run * step);
    frames -= run;
  }
}

std::int16_t SquareSynth::next_sample() {
  const double value =
      square(static_cast<double>(phase_) / rate_, static_cast<double>(frequency_) / rate_) * gain_ *
      kScale;
  phase_ += frequency_;
  if (phase_ >= rate_) phase_ -= rate_;
  return rounded(value);
}

}  // namespace tone
