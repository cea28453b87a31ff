// How long the output may go without progress, for every sink alike.
//
// A stall is time spent waiting for the output with nothing to show for it:
// no frame accepted and none played. Only the waits themselves count, each
// at most for what it asked, so that a program stopped (Ctrl-Z) and resumed
// does not take its pause for a stall. Past the budget, the output is given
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
  // The longest single wait: long enough that a device waking once a
  // period is not woken between.
  static constexpr int kSliceMs = 200;

  // A request starts; the first `excused` of its waiting is no stall, such
  // as a sink's latency passing at the end.
  void new_request(Duration excused = Duration::zero()) { excused_ = excused; }

  // Frames were accepted or played.
  void progressed() { stall_ = Duration::zero(); }

  // The next `ms` of waiting are no stall either: the output is held on
  // purpose (a suspended sink) by a server that still answers.
  void excuse_next_ms(int ms) { excused_ += std::chrono::milliseconds(ms); }

  // How long, in ms, the next wait may last; 0 when it may not wait at all.
  int slice_ms() const {
    if (out_of_time()) return 0;
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(excused_ + kOutput - stall_).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, kSliceMs));
  }

  // Counts a wait that began at `began` and was allowed `asked_ms`.
  void count_wait(Clock::time_point began, int asked_ms) {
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
};

}  // namespace tone
