// What a PipeWire sink holds at its end when the server moves a stream off
// it: the server unlinks the stream's two channels one at a time, and where
// a graph cycle runs between the two, the sink plays that cycle on one
// channel. The mono recording has it at half the level, a plain player's
// as ours.
#pragma once

#include <cstddef>

#include "analysis.h"

namespace moved_from {

// The graph's cycle at the programs' latency, in frames at 48 kHz.
inline constexpr std::size_t kCycleFrames = 1024;

// `recording` with that one cycle silenced, where it ends on it: one cycle
// (to within 0.5 ms) starting on a cycle's edge of the recording right
// after its last sound at the level, at half the level (to within 5 %),
// with nothing after it. Sets `excused` to whether it found it.
analysis::Recording without_one_channel_end(const analysis::Recording& recording, bool& excused);

}  // namespace moved_from
