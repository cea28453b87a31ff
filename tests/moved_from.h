// What a PipeWire sink holds at either edge of what it heard of a stream
// that the server moved on or off it: the server links and unlinks the
// stream's two channels one at a time, and where a graph cycle runs
// between the two, the sink plays that cycle on one channel. The mono
// recording has it at half the level, a plain player's as ours.
#pragma once

#include <cstddef>

#include "analysis.h"

namespace moved_from {

struct Edges {
  bool start = false;  // its first cycle of sound was on one channel
  bool end = false;    // its last
};

// `recording` with such a cycle at its first or last sound made whole
// again, as the channel that played it says: one graph cycle of `cycle`
// frames (to within 0.5 ms) on a cycle's edge of the recording, at half the level (to within 5 %),
// with nothing before it (at the start) or after it (at the end) and the
// sound at the level on its other side.
analysis::Recording with_one_channel_edges_whole(const analysis::Recording& recording,
                                                 std::size_t cycle, Edges& found);

}  // namespace moved_from
