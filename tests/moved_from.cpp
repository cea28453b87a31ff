#include "moved_from.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace moved_from {
namespace {

// Whether [begin, end) is one cycle at half of `level`, and if so doubles it.
bool made_whole(std::vector<std::int16_t>& x, std::size_t begin, std::size_t end, double level,
                std::size_t cycle, std::size_t slack) {
  const std::size_t length = end - std::min(end, begin);
  if (length + slack < cycle || length > cycle + slack) return false;
  const std::vector<std::int16_t> heard(x.begin() + static_cast<std::ptrdiff_t>(begin),
                                        x.begin() + static_cast<std::ptrdiff_t>(end));
  if (std::abs(analysis::plateau(heard) / level - 0.5) > 0.05) return false;
  for (std::size_t i = begin; i < end; ++i) {
    x[i] = static_cast<std::int16_t>(std::clamp(2 * int{x[i]}, -32768, 32767));
  }
  return true;
}

}  // namespace

analysis::Recording with_one_channel_edges_whole(const analysis::Recording& recording,
                                                 std::size_t cycle, Edges& found) {
  found = {};
  analysis::Recording kept = recording;
  std::vector<std::int16_t>& x = kept.samples;
  const double level = analysis::plateau(x);
  if (level < 100 || recording.rate == 0 || cycle == 0) return kept;
  const auto above = [&](std::size_t i, double threshold) {
    return std::abs(static_cast<double>(x[i])) > threshold;
  };
  const std::size_t slack = recording.rate / 2000;  // 0.5 ms
  const std::size_t n = x.size();

  // The start: from the first sound of any level to the first at the level.
  std::size_t first = 0;
  while (first < n && !above(first, level / 64)) ++first;
  std::size_t first_loud = first;
  while (first_loud < n && !above(first_loud, level * 3 / 4)) ++first_loud;
  const std::size_t start_edge = first / cycle * cycle;
  if (first < n && first - start_edge <= slack && first_loud - start_edge + slack >= cycle) {
    found.start = made_whole(x, start_edge, first_loud, level, cycle, slack);
  }

  // The end: from the last sound at the level to the last of any level.
  std::size_t end = n;
  while (end > 0 && !above(end - 1, level / 64)) --end;
  std::size_t loud = end;
  while (loud > 0 && !above(loud - 1, level * 3 / 4)) --loud;
  const std::size_t end_edge = (loud + cycle - 1) / cycle * cycle;
  if (loud > 0 && loud < end && end_edge - loud <= slack) {
    found.end = made_whole(x, end_edge, end, level, cycle, slack);
  }
  return kept;
}

}  // namespace moved_from
