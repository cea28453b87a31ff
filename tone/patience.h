// How long the output may go without progress, for every sink alike.
//
// A stall is time spent waiting for the output with nothing to show for it:
// no frame accepted and none played, or no server to take them. Only the
// waits themselves count, and each at most for what it asked, so that a
// program stopped (Ctrl-Z) and resumed does not take its pause for a stall.
// A slow server, a stalled one, or one that is gone and comes back costs no
// request while it is back within the budget; past it, the output is given
// up for the rest of the run.
#pragma once

#include <algorithm>
#include <chrono>

namespace tone {

using Clock = std::chrono::steady_clock;

class Patience {
 public:
  using Duration = Clock::duration;

  // How long the output may go without progress, over all requests.
  static constexpr Duration kOutput = std::chrono::seconds(3);
  // The longest single wait: a pause within one counts at most this. Long
  // enough that a device waking once a period is not woken between.
  static constexpr int kSliceMs = 200;

  // A request begins; `excused` is time it must wait without progress
  // anyway, such as for a sink's latency to pass at the end, which is no
  // stall while it lasts.
  void begin(Duration excused = Duration::zero()) { excused_ = excused; }

  // Frames were accepted or played.
  void progressed() { stall_ = Duration::zero(); }

  // The next `ms` of waiting are no stall either: the output is held on
  // purpose (a suspended sink) by a server that still answers.
  void excuse(int ms) { excused_ += std::chrono::milliseconds(ms); }

  // The output failed in a way no wait on it mends: the server is gone.
  void lost() { lost_ = true; }
  bool is_lost() const { return lost_; }
  // A new output is sought in its place, within what is left of the budget.
  void seek() { lost_ = false; }

  // How long, in ms, the next wait may last; 0 when it may not wait at all.
  int slice_ms() const {
    if (lost_ || out_of_time()) return 0;
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(excused_ + kOutput - stall_).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, kSliceMs));
  }

  // Counts a wait that began at `began` and was allowed `asked_ms`.
  void waited(Clock::time_point began, int asked_ms) {
    const Duration took = Clock::now() - began;
    const Duration counted = std::min(took, Duration(std::chrono::milliseconds(asked_ms + 10)));
    const Duration excused = std::min(counted, excused_);
    excused_ -= excused;
    stall_ += counted - excused;
  }

  // True once the output has gone without progress for its whole budget.
  bool out_of_time() const { return stall_ >= kOutput; }

 private:
  Duration stall_{};
  Duration excused_{};
  bool lost_ = false;
};

}  // namespace tone
