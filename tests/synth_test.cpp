#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "expected.h"
#include "square_synth.h"

namespace {

using tone::SquareSynth;
constexpr unsigned kRate = 48000;

std::vector<std::int16_t> render(SquareSynth& synth, std::uint32_t frequency, std::uint32_t ms) {
  synth.set_frequency(frequency);
  std::vector<std::int16_t> out(synth.frames_for(ms));
  synth.render(out.data(), out.size());
  return out;
}

// Mean frequency from the first to the last rising zero crossing.
double pitch(const std::vector<std::int16_t>& x, unsigned rate) {
  std::vector<double> rises;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      rises.push_back(static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]));
    }
  }
  return static_cast<double>(rises.size() - 1) * rate / (rises.back() - rises.front());
}

// Power at `frequency`, by Goertzel's recurrence.
double power_at(const std::vector<std::int16_t>& x, double frequency, unsigned rate) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  double s1 = 0;
  double s2 = 0;
  for (const std::int16_t v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST(SquareSynth, HoldsExactPitchOverALongTone) {
  for (const std::uint32_t frequency : {33U, 415U, 416U, 1047U, 1985U}) {
    SquareSynth synth(kRate);
    const double heard = pitch(render(synth, frequency, 20000), kRate);
    EXPECT_NEAR(heard, frequency, 1e-3) << frequency;
  }
}

TEST(SquareSynth, PlaysAtAModerateLevel) {
  SquareSynth synth(kRate);
  const std::vector<std::int16_t> x = render(synth, 440, 100);
  int peak = 0;
  for (const std::int16_t v : x) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_NEAR(peak / 32768.0, expected::kLevel, 1 / 32768.0);
}

TEST(SquareSynth, JoinsRequestsWithoutAJumpAndWhateverTheChunking) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> requests{
      {440, 7}, {466, 13}, {33, 40}, {1985, 10}, {950, 10}};
  SquareSynth whole(kRate);
  std::vector<std::int16_t> joined;
  for (const auto& [f, ms] : requests) {
    const std::vector<std::int16_t> part = render(whole, f, ms);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // The same stream rendered in small odd pieces must match sample for sample.
  SquareSynth pieces(kRate);
  std::vector<std::int16_t> chunked;
  for (const auto& [f, ms] : requests) {
    pieces.set_frequency(f);
    std::size_t left = pieces.frames_for(ms);
    while (left > 0) {
      std::int16_t buffer[37];
      const std::size_t n = std::min<std::size_t>(left, 37);
      pieces.render(buffer, n);
      chunked.insert(chunked.end(), buffer, buffer + n);
      left -= n;
    }
  }
  EXPECT_EQ(chunked, joined);
  // No sample sits off the square's two levels except on an edge: at most two
  // samples in a row, and never at a join.
  const double top = SquareSynth::kLevel * 32767;
  std::size_t off_level = 0;
  for (std::size_t i = SquareSynth(kRate).ramp_frames(); i < joined.size(); ++i) {
    off_level = std::abs(std::abs(joined[i]) - top) > 1 ? off_level + 1 : 0;
    ASSERT_LE(off_level, 2U) << "sample " << i;
  }
}

TEST(SquareSynth, FrequencyZeroFadesToSilenceWithinAMillisecond) {
  SquareSynth synth(kRate);
  render(synth, 440, 100);
  const std::vector<std::int16_t> rest = render(synth, 0, 100);
  ASSERT_LE(synth.ramp_frames(), kRate / 1000);
  for (std::size_t i = synth.ramp_frames(); i < rest.size(); ++i) ASSERT_EQ(rest[i], 0) << i;
  EXPECT_TRUE(synth.silent());
  // A tone after silence starts from zero, not with a step.
  const std::vector<std::int16_t> again = render(synth, 440, 10);
  EXPECT_EQ(again.front(), 0);
}

TEST(SquareSynth, FadeOutEndsAToneAndAsksNothingOfSilence) {
  SquareSynth synth(kRate);
  EXPECT_EQ(synth.fade_out(), 0U);
  render(synth, 440, 10);
  const std::size_t frames = synth.fade_out();
  ASSERT_EQ(frames, synth.ramp_frames());
  std::vector<std::int16_t> tail(frames);
  synth.render(tail.data(), frames);
  EXPECT_TRUE(synth.silent());
  EXPECT_EQ(synth.fade_out(), 0U);
}

TEST(SquareSynth, ProducesOnlyBelowHalfTheRate) {
  SquareSynth synth(kRate);
  EXPECT_TRUE(synth.can_produce(33));
  EXPECT_TRUE(synth.can_produce(23999));
  EXPECT_FALSE(synth.can_produce(24000));
  EXPECT_FALSE(synth.can_produce(0xFFFFFFFFU));
  const std::vector<std::int16_t> x = render(synth, 30000, 10);
  for (const std::int16_t v : x) ASSERT_EQ(v, 0);
}

TEST(SquareSynth, SuppressesAliasesOfHighTones) {
  // 7919 Hz: its 5th harmonic folds back to 8405 Hz in a naive square.
  constexpr double kFrequency = 7919;
  SquareSynth synth(kRate);
  const std::vector<std::int16_t> smooth = render(synth, 7919, 1000);
  std::vector<std::int16_t> naive(smooth.size());
  for (std::size_t i = 0; i < naive.size(); ++i) {
    const double phase = std::fmod(static_cast<double>(i) * kFrequency / kRate, 1.0);
    naive[i] = static_cast<std::int16_t>(phase < 0.5 ? 8000 : -8000);
  }
  const auto alias_db = [&](const std::vector<std::int16_t>& x) {
    return 10 * std::log10(power_at(x, 8405, kRate) / power_at(x, kFrequency, kRate));
  };
  EXPECT_LT(alias_db(smooth), alias_db(naive) - 10);
}

TEST(SquareSynth, CountsFramesFromTheStartSoThatRoundingNeverDrifts) {
  // 7 ms is 308.7 frames at 44.1 kHz: after each request the total must be the
  // whole time's frames, rounded down, from which rounding each apart drifts.
  SquareSynth synth(44100);
  std::size_t frames = 0;
  for (std::size_t step = 1; step <= 70; ++step) {
    frames += synth.frames_for(7);
    ASSERT_EQ(frames, step * 3087 / 10) << "after " << step * 7 << " ms";
  }
  EXPECT_EQ(frames, 21609U);
}

}  // namespace
