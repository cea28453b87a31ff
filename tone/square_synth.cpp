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
    // Keep the old increment so that the fade-out continues the old tone.
    target_ = 0.0;
    return;
  }
  if (gain_ == 0.0) phase_ = 0.0;  // sound starts: begin at a zero crossing
  increment_ = static_cast<double>(frequency) / rate_;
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
  // need none of next_sample's arithmetic, only the phase's own steps. The
  // bounds keep clear of where an edge's smoothing begins by a step's width.
  const double dt = increment_;
  const double level = gain_ * kScale;
  const std::int16_t high = rounded(level);
  const std::int16_t low = rounded(-level);
  while (frames > 0) {
    double end = 0;
    std::int16_t value = 0;
    if (phase_ >= 2 * dt && phase_ <= 0.5 - 2 * dt) {
      end = 0.5 - 2 * dt;
      value = high;
    } else if (phase_ >= 0.5 + 2 * dt && phase_ <= 1.0 - 2 * dt) {
      end = 1.0 - 2 * dt;
      value = low;
    } else {
      *out++ = next_sample();
      --frames;
      continue;
    }
    // Every step of the run but the first starts at least a step below `end`.
    const auto steps = static_cast<std::size_t>((end - phase_) / dt);
    const std::size_t run = std::min(frames, std::max<std::size_t>(steps, 1));
    out = std::fill_n(out, run, value);
    for (std::size_t i = 0; i < run; ++i) phase_ += increment_;
    frames -= run;
  }
}

std::int16_t SquareSynth::next_sample() {
  const double value = square(phase_, increment_) * gain_ * kScale;
  phase_ += increment_;
  if (phase_ >= 1.0) phase_ -= 1.0;
  return rounded(value);
}

}  // namespace tone
