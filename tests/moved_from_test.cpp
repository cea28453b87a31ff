// The one cycle a sink may play on one channel as the server moves a stream
// off it, with faults planted just inside and just outside its shape.
#include "moved_from.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "square_synth.h"

namespace {

using Samples = std::vector<std::int16_t>;
constexpr std::size_t kCycle = moved_from::kCycleFrames;

// Four cycles of silence, a 440 Hz tone to the edge of the 84th cycle, and
// then `tail` frames of the same tone at `scale` of its level, `gap`
// frames after it, and 100 ms of silence.
Samples take(std::size_t tail, double scale, std::size_t gap = 0, std::size_t early = 0) {
  tone::SquareSynth synth(48000);
  synth.set_frequency(440);
  Samples x(4 * kCycle, 0);
  Samples sound(80 * kCycle - early + tail);
  synth.render(sound.data(), sound.size());
  for (std::size_t i = sound.size() - tail; i < sound.size(); ++i) {
    sound[i] = static_cast<std::int16_t>(sound[i] * scale);
  }
  x.insert(x.end(), sound.begin(), sound.end() - static_cast<std::ptrdiff_t>(tail));
  x.insert(x.end(), gap, 0);
  x.insert(x.end(), sound.end() - static_cast<std::ptrdiff_t>(tail), sound.end());
  x.insert(x.end(), 4800, 0);
  return x;
}

TEST(MovedFrom, ExcusesOneCycleOnOneChannelAtTheEndAndNothingElse) {
  struct Case {
    const char* name;
    Samples x;
    bool excused;
  };
  const std::size_t ms = 48;
  const std::vector<Case> cases{
      {"a cycle at half the level", take(kCycle, 0.5), true},
      {"the same, 0.5 ms longer", take(kCycle + ms / 2, 0.5), true},
      {"the same, 0.6 ms longer", take(kCycle + ms * 6 / 10, 0.5), false},
      {"the same, 0.5 ms shorter", take(kCycle - ms / 2, 0.5), true},
      {"the same, 0.6 ms shorter", take(kCycle - ms * 6 / 10, 0.5), false},
      {"two cycles at half the level", take(2 * kCycle, 0.5), false},
      {"a cycle at 54 % of the level", take(kCycle, 0.54), true},
      {"a cycle at 56 % of the level", take(kCycle, 0.56), false},
      {"a cycle at 44 % of the level", take(kCycle, 0.44), false},
      {"a cycle at half the level, after a cycle of silence", take(kCycle, 0.5, kCycle), false},
      {"a cycle at half the level, 0.6 ms off a cycle's edge", take(kCycle, 0.5, 0, ms * 6 / 10),
       false},
      {"nothing after the sound", take(0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool excused = true;
    const analysis::Recording heard{48000, c.x};
    const analysis::Recording kept = moved_from::without_one_channel_end(heard, excused);
    EXPECT_EQ(excused, c.excused);
    const std::size_t end = 84 * kCycle;
    const Samples after(kept.samples.begin() + static_cast<std::ptrdiff_t>(end),
                        kept.samples.end());
    EXPECT_EQ(after == Samples(after.size(), 0), c.excused || c.x == take(0, 1));
    // What it excuses is only ever what follows the sound.
    EXPECT_TRUE(std::equal(kept.samples.begin(), kept.samples.begin() + end, c.x.begin()));
  }
}

}  // namespace
