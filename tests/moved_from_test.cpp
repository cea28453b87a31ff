// The one cycle a sink may play on one channel at either edge of what it
// heard of a moved stream, with faults planted just inside and just
// outside its shape.
#include "moved_from.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sound_server.h"
#include "square_synth.h"

namespace {

using Samples = std::vector<std::int16_t>;
constexpr std::size_t kCycle = sound::kCycleFrames;
constexpr std::size_t kMs = 48;
constexpr std::size_t kBefore = 4 * kCycle;  // silence before the sound
constexpr std::size_t kSound = 80 * kCycle;

// What a plant does to the sound of a take: `frames` of it at `scale` of
// the level, at its start or its end; with the sound moved off a cycle's
// edge by `off` frames, or that many frames of silence between.
struct Plant {
  std::size_t frames = 0;
  double scale = 1;
  std::size_t off = 0;
  std::size_t gap = 0;
};

struct Take {
  Samples whole;  // as both channels played it
  Samples heard;
};

Take take(const Plant& start, const Plant& end) {
  tone::SquareSynth synth(48000);
  synth.set_frequency(440);
  Samples sound(kSound);
  synth.render(sound.data(), sound.size());
  Take t;
  t.whole = Samples(kBefore + start.off, 0);
  t.whole.insert(t.whole.end(), sound.begin(), sound.end() - static_cast<std::ptrdiff_t>(end.off));
  t.whole.insert(t.whole.end(), 4800, 0);
  t.heard = t.whole;
  const auto scale = [&](std::size_t from, const Plant& p) {
    for (std::size_t i = from; i < from + p.frames; ++i) {
      t.heard[i] = static_cast<std::int16_t>(t.heard[i] * p.scale);
    }
  };
  scale(kBefore + start.off, start);
  scale(kBefore + start.off + kSound - end.off - end.frames, end);
  if (start.gap > 0) {
    t.heard.insert(
        t.heard.begin() + static_cast<std::ptrdiff_t>(kBefore + start.off + start.frames),
        start.gap, 0);
    t.whole.insert(
        t.whole.begin() + static_cast<std::ptrdiff_t>(kBefore + start.off + start.frames),
        start.gap, 0);
  }
  if (end.gap > 0) {
    const auto at = static_cast<std::ptrdiff_t>(t.heard.size() - 4800 - end.frames);
    t.heard.insert(t.heard.begin() + at, end.gap, 0);
    t.whole.insert(t.whole.begin() + at, end.gap, 0);
  }
  return t;
}

bool near(const Samples& a, const Samples& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(int{a[i]} - int{b[i]}) > 1) return false;
  }
  return true;
}

TEST(MovedFrom, MakesOneCycleOnOneChannelWholeAtEitherEdgeAndNothingElse) {
  struct Case {
    const char* name;
    Take t;
    moved_from::Edges expected;
    bool exact = false;  // one cycle at exactly half: made whole as played
  };
  const Plant none;
  const Plant half{kCycle, 0.5};
  const std::vector<Case> cases{
      {"as played", take(none, none), {}},
      {"its last cycle at half the level", take(none, half), {false, true}, true},
      {"its first cycle at half the level", take(half, none), {true, false}, true},
      {"both", take(half, half), {true, true}, true},
      {"the last, 0.5 ms longer", take(none, {kCycle + kMs / 2, 0.5}), {false, true}},
      {"the last, 0.6 ms longer", take(none, {kCycle + kMs * 6 / 10, 0.5}), {}},
      {"the first, 0.5 ms shorter", take({kCycle - kMs / 2, 0.5}, none), {true, false}},
      {"the first, 0.6 ms shorter", take({kCycle - kMs * 6 / 10, 0.5}, none), {}},
      {"the last two cycles at half the level", take(none, {2 * kCycle, 0.5}), {}},
      {"the first two cycles at half the level", take({2 * kCycle, 0.5}, none), {}},
      {"the last at 54 % of the level", take(none, {kCycle, 0.54}), {false, true}},
      {"the last at 56 % of the level", take(none, {kCycle, 0.56}), {}},
      {"the first at 44 % of the level", take({kCycle, 0.44}, none), {}},
      {"the last after a cycle of silence", take(none, {kCycle, 0.5, 0, kCycle}), {}},
      {"the first before a cycle of silence", take({kCycle, 0.5, 0, kCycle}, none), {}},
      {"the last 0.6 ms off a cycle's edge", take(none, {kCycle, 0.5, kMs * 6 / 10}), {}},
      {"the first 0.6 ms off a cycle's edge", take({kCycle, 0.5, kMs * 6 / 10}, none), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moved_from::Edges found{true, true};
    const analysis::Recording kept =
        moved_from::with_one_channel_edges_whole({48000, c.t.heard}, kCycle, found);
    EXPECT_EQ(found.start, c.expected.start);
    EXPECT_EQ(found.end, c.expected.end);
    // Made whole where it is one such cycle, and left as heard where it is none.
    if (c.exact) {
      EXPECT_TRUE(near(kept.samples, c.t.whole));
    }
    if (!c.expected.start && !c.expected.end) {
      EXPECT_EQ(kept.samples, c.t.heard);
    }
  }
}

}  // namespace
