#include "moved_from.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace moved_from {

analysis::Recording without_one_channel_end(const analysis::Recording& recording, bool& excused) {
  excused = false;
  const std::vector<std::int16_t>& x = recording.samples;
  const double level = analysis::plateau(x);
  if (level < 100 || recording.rate == 0) return recording;
  const auto above = [&](std::size_t i, double threshold) {
    return std::abs(static_cast<double>(x[i])) > threshold;
  };
  std::size_t end = x.size();  // one past the last sound of any level
  while (end > 0 && !above(end - 1, level / 64)) --end;
  std::size_t loud = end;  // one past the last sound clearly at the level
  while (loud > 0 && !above(loud - 1, level * 3 / 4)) --loud;
  if (loud == 0 || loud == end) return recording;

  const std::size_t slack = recording.rate / 2000;  // 0.5 ms
  const std::size_t edge = (loud + kCycleFrames - 1) / kCycleFrames * kCycleFrames;
  const std::size_t length = end - std::min(end, edge);
  if (edge - loud > slack || length + slack < kCycleFrames || length > kCycleFrames + slack) {
    return recording;
  }
  const std::vector<std::int16_t> cycle(x.begin() + static_cast<std::ptrdiff_t>(edge),
                                        x.begin() + static_cast<std::ptrdiff_t>(end));
  if (std::abs(analysis::plateau(cycle) / level - 0.5) > 0.05) return recording;

  analysis::Recording kept = recording;
  std::fill(kept.samples.begin() + static_cast<std::ptrdiff_t>(edge), kept.samples.end(), 0);
  excused = true;
  return kept;
}

}  // namespace moved_from
