// The recording checks must catch what a listener would hear as wrong.
#include "analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "rendered.h"

namespace {

using analysis::Tone;
constexpr unsigned kRate = 48000;

const std::vector<Tone> kTune{{523, 400}, {622, 400}, {415, 200}, {0, 300},
                              {33, 200},  {698, 200}, {698, 100}, {1047, 200}};

struct Fault {
  const char* name;
  std::function<void(std::vector<Tone>& played, analysis::Recording& heard)> inject;
};

class Analysis : public ::testing::TestWithParam<Fault> {};

TEST(AnalysisOfCleanTake, FindsNoFault) {
  const analysis::Report report = analysis::check(
      analysis::rendered(kTune), kTune, {.duration_ms = 1, .pitch = 0.001, .total_ms = 2});
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  EXPECT_LT(report.worst_duration_error_ms, 0.5);
  EXPECT_NEAR(report.onset_ms, 100, 0.5);
}

TEST_P(Analysis, CatchesTheFault) {
  std::vector<Tone> played = kTune;
  analysis::Recording heard;
  GetParam().inject(played, heard);
  if (heard.samples.empty()) heard = analysis::rendered(played);
  const analysis::Report report =
      analysis::check(heard, kTune, {.duration_ms = 1, .pitch = 0.001, .total_ms = 2});
  EXPECT_FALSE(report.faults.empty());
}

// A device that mixes a few samples twice, as dmix may where its ring
// first wraps on a slow machine: they do not pass for the tones' level.
TEST(AnalysisOfCleanTake, TakesTheTonesLevelFromMoreThanAFewLoudSamples) {
  analysis::Recording heard = analysis::rendered(kTune);
  const auto at = static_cast<std::size_t>(0.3 * kRate);
  for (std::size_t i = at; i < at + 48; ++i)
    heard.samples[i] = static_cast<std::int16_t>(2 * heard.samples[i]);
  const analysis::Report report =
      analysis::check(heard, kTune, {.duration_ms = 1, .pitch = 0.001, .total_ms = 2});
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
}

// A device that loses the start of every stream may be allowed that much of
// the first tone, and no more, and nothing of any other.
TEST(AnalysisOfCleanTake, AllowsTheStartADeviceLosesAndNoMore) {
  struct Case {
    double lost_ms;
    double start_ms;
    bool whole;
  };
  for (const Case c : {Case{3, 4, true}, Case{3, 0, false}, Case{6, 4, false}}) {
    SCOPED_TRACE(c.lost_ms);
    analysis::Recording heard = analysis::rendered(kTune);
    const auto at = static_cast<std::ptrdiff_t>(0.1 * kRate);  // the first sound
    heard.samples.erase(heard.samples.begin() + at,
                        heard.samples.begin() + at + static_cast<std::ptrdiff_t>(c.lost_ms * 48));
    const analysis::Report report = analysis::check(
        heard, kTune, {.duration_ms = 1, .pitch = 0.001, .total_ms = 2, .start_ms = c.start_ms});
    EXPECT_EQ(report.faults.empty(), c.whole) << analysis::listed(report);
  }
}

// Zeroes `ms` milliseconds of sound starting `at_ms` after the recording began.
void drop_out(analysis::Recording& heard, double at_ms, double ms) {
  const auto begin = static_cast<std::size_t>(at_ms * kRate / 1000);
  for (std::size_t i = 0; i < static_cast<std::size_t>(ms * kRate / 1000); ++i) {
    heard.samples[begin + i] = 0;
  }
}

// Fills `ms` milliseconds from `at_ms` with a 440 Hz square at `fraction` of
// the tones' level: below the half at which a tone counts as heard.
void hum(analysis::Recording& heard, double at_ms, double ms, double fraction) {
  const std::int16_t top = *std::max_element(heard.samples.begin(), heard.samples.end());
  const auto begin = static_cast<std::size_t>(at_ms * kRate / 1000);
  for (std::size_t i = 0; i < static_cast<std::size_t>(ms * kRate / 1000); ++i) {
    const bool high = (i * 440 * 2 / kRate) % 2 == 0;
    heard.samples[begin + i] = static_cast<std::int16_t>((high ? 1 : -1) * fraction * top);
  }
}

// The tune heard with such a hum in it.
auto humming(double at_ms, double ms, double fraction) {
  return [=](std::vector<Tone>& played, analysis::Recording& heard) {
    heard = analysis::rendered(played);
    hum(heard, at_ms, ms, fraction);
  };
}

// Moves the change after `played[at]` by `ms`, keeping the whole as long.
void move_change(std::vector<Tone>& played, std::size_t at, double ms) {
  played[at].duration += ms;
  played[at + 1].duration -= ms;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Analysis,
    ::testing::Values(
        Fault{"dropout",
              [](auto& played, auto& heard) {
                heard = analysis::rendered(played);
                drop_out(heard, 300, 0.5);
              }},
        Fault{"gap_between_tones",
              [](auto& played, auto&) {
                played.insert(played.begin() + 1, {0, 3});
              }},
        Fault{"first_tone_cut_short", [](auto& played, auto&) { played[0].duration = 397; }},
        Fault{"neighbouring_pitch", [](auto& played, auto&) { played[2].frequency = 416; }},
        Fault{"low_tone_skipped", [](auto& played, auto&) { played[4].frequency = 0; }},
        Fault{"rest_too_long", [](auto& played, auto&) { played[3].duration = 303; }},
        Fault{"dip",
              [](auto& played, auto& heard) {
                heard = analysis::rendered(played);
                const auto at = static_cast<std::size_t>(0.3 * kRate);
                for (std::size_t i = at; i < at + 48; ++i) heard.samples[i] /= 2;
              }},
        Fault{"drift", [](auto& played, auto&) { played.back().duration = 203; }},
        // The rest is 1100 to 1400 ms into the recording; the tones 100 to 2100 ms.
        Fault{"rest_filled_quietly", humming(1110, 280, 0.45)},
        Fault{"rest_holds_a_click", humming(1250, 0.1, 0.1)},
        Fault{"quiet_sound_before_the_first_tone", humming(20, 50, 0.1)},
        Fault{"quiet_sound_after_the_last_tone", humming(2140, 40, 0.1)},
        Fault{"low_tone_ends_late", [](auto& played, auto&) { move_change(played, 4, 5); }},
        Fault{"low_tone_ends_early", [](auto& played, auto&) { move_change(played, 4, -5); }},
        Fault{"stuck_across_a_change",
              [](auto& played, auto& heard) {
                // At the top of the square from 20 ms before 523 Hz gives way to 622 Hz
                // to 20 ms after; from a top, so that no rise of its own shifts the pitch.
                heard = analysis::rendered(played);
                const std::int16_t top =
                    *std::max_element(heard.samples.begin(), heard.samples.end());
                auto at = static_cast<std::size_t>(0.48 * kRate);
                while (heard.samples[at] != top) ++at;
                for (; at < static_cast<std::size_t>(0.52 * kRate); ++at) heard.samples[at] = top;
              }}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace

// A take paused mid-tone: silence inserted, with or without sound lost to it.
struct PausedTake {
  const char* name;
  double lost_ms;  // of sound, where the silence begins
  bool whole;      // heard as scored once the silence is cut out
};

class AnalysisOfPausedTake : public ::testing::TestWithParam<PausedTake> {};

TEST_P(AnalysisOfPausedTake, FindsOnePauseAndJudgesWhatIsLeft) {
  analysis::Recording heard = analysis::rendered(kTune);
  const auto at = static_cast<std::ptrdiff_t>(0.35 * kRate);  // 250 ms into the first tone
  const auto lost = static_cast<std::ptrdiff_t>(GetParam().lost_ms * kRate / 1000);
  heard.samples.erase(heard.samples.begin() + at, heard.samples.begin() + at + lost);
  heard.samples.insert(heard.samples.begin() + at, static_cast<std::size_t>(kRate / 2), 0);

  const std::vector<analysis::Span> extra =
      analysis::unscored(analysis::silences(heard, 20), kTune, 5);
  ASSERT_EQ(extra.size(), 1U);
  EXPECT_NEAR(extra[0].begin_ms, 350, 0.5);
  EXPECT_NEAR(extra[0].length_ms, 500, 0.5);
  const analysis::Report report = analysis::check(
      analysis::without(heard, extra[0]), kTune, {.duration_ms = 1, .pitch = 0.001, .total_ms = 2});
  EXPECT_EQ(report.faults.empty(), GetParam().whole) << analysis::listed(report);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalysisOfPausedTake,
                         ::testing::Values(PausedTake{"nothing_lost", 0, true},
                                           PausedTake{"sound_lost", 20, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A device stopped mid-tone loses what it had fetched ahead: a check may
// allow that much missing, there, and no more, and no sound played twice.
TEST(AnalysisOfCutTake, AllowsWhatWasCutAndNoMore) {
  const std::vector<Tone> tune{{523, 400}, {440, 3000}, {698, 400}};
  struct Case {
    double lost_ms;  // negative: that much played again
    double cut_ms;
    bool whole;
  };
  for (const Case c :
       {Case{20, 27, true}, Case{20, 0, false}, Case{30, 27, false}, Case{-20, 27, false}}) {
    SCOPED_TRACE(c.lost_ms);
    analysis::Recording heard = analysis::rendered(tune);
    const auto at = static_cast<std::ptrdiff_t>(2.0 * kRate);  // 1.5 s into 440 Hz
    const auto span = static_cast<std::ptrdiff_t>(std::abs(c.lost_ms) * kRate / 1000);
    if (c.lost_ms > 0) {
      heard.samples.erase(heard.samples.begin() + at, heard.samples.begin() + at + span);
    } else {
      const std::vector<std::int16_t> again(heard.samples.begin() + at - span,
                                            heard.samples.begin() + at);
      heard.samples.insert(heard.samples.begin() + at, again.begin(), again.end());
    }
    const analysis::Report report = analysis::check(
        heard, tune, {.duration_ms = 1, .pitch = 0.001, .total_ms = 2, .cut_ms = c.cut_ms});
    EXPECT_EQ(report.faults.empty(), c.whole) << analysis::listed(report);
  }
}
