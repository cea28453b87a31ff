// How long the output may go without progress, for every sink alike.
//
// A stall is time spent waiting for the output with nothing to show for it:
// no frame accepted and none played. Only the waits themselves count, and
// each at most for what it asked, so that a program stopped (Ctrl-Z) and
// resumed does not take its pause for a stall. A slow output costs the
// request that meets it; one that stays stuck for longer, or is gone, is
// given up for the rest of the run.
#pragma once

#include <algorithm>
#include <chrono>

namespace tone {

using Clock = std::chrono::steady_clock;

class Patience {
 public:
  using Duration = Clock::duration;

  // How long a request may go without progress before it gives up.
  static constexpr Duration kRequest = std::chrono::seconds(1);
  // How long the output may go without progress, over all requests.
  static constexpr Duration kOutput = std::chrono::seconds(3);
  // The longest single wait: a pause within one counts at most this. Long
  // enough that a device waking once a period is not woken between.
  static constexpr int kSliceMs = 200;

  // A request begins; `extra` is time it must wait without progress anyway,
  // such as for a sink's latency to pass at the end.
  void begin(Duration extra = Duration::zero()) {
    request_stall_ = Duration::zero();
    request_budget_ = kRequest + extra;
    output_budget_ = kOutput + extra;
  }

  // Frames were accepted or played.
  void progressed() {
    request_stall_ = Duration::zero();
    output_stall_ = Duration::zero();
  }

  // The output failed in a way no wait mends: the server is gone.
  void lost() { lost_ = true; }

  // How long, in ms, the next wait may last; 0 when it may not wait at all.
  int slice_ms() const {
    if (gave_up()) return 0;
    const Duration left =
        std::min(request_budget_ - request_stall_, output_budget_ - output_stall_);
    if (left <= Duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, kSliceMs));
  }

  // Counts a wait that began at `began` and was allowed `asked_ms`.
  void waited(Clock::time_point began, int asked_ms) {
    const Duration took = Clock::now() - began;
    const Duration counted = std::min(took, Duration(std::chrono::milliseconds(asked_ms + 10)));
    request_stall_ += counted;
    output_stall_ += counted;
  }

  // True once the output is gone or has stalled past its budget.
  bool gave_up() const { return lost_ || output_stall_ >= output_budget_; }

 private:
  Duration request_stall_{};
  Duration output_stall_{};
  Duration request_budget_ = kRequest;
  Duration output_budget_ = kOutput;
  bool lost_ = false;
};

}  // namespace tone
