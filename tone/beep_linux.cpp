// Beep for platforms without kernel32: the first request opens one stream,
// which then carries every tone of the run and drains at exit.
#include <chrono>
#include <optional>

#include "beep.h"
#include "sink.h"

namespace tone {
namespace {

using std::chrono::milliseconds;

// Bound on how long a request may wait past its own duration.
constexpr milliseconds kGrace{1000};

class Output {
 public:
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  static Output& instance() {
    static Output output;
    return output;
  }

  int beep(std::uint32_t frequency, std::uint32_t duration) {
    Clock::time_point deadline = Clock::now() + milliseconds(duration) + kGrace;
    if (!opened_) {
      open(deadline);
      // Opening is bounded on its own; the tone still gets its full time.
      deadline = Clock::now() + milliseconds(duration) + kGrace;
    }
    if (sink_ == nullptr) return 0;
    synth_->set_frequency(frequency);
    if (!sink_->play(*synth_, synth_->frames_for(duration), deadline)) {
      // Found missing once: the remaining requests fail at once.
      sink_.reset();
      return 0;
    }
    return frequency == 0 || synth_->can_produce(frequency) ? 1 : 0;
  }

  ~Output() {
    if (sink_ == nullptr) return;
    const Clock::time_point deadline = Clock::now() + kGrace;
    // Fade the last tone out rather than cut it off.
    const std::size_t fade = synth_->fade_out();
    if (fade > 0 && !sink_->play(*synth_, fade, deadline)) return;
    sink_->drain(deadline);
  }

 private:
  Output() = default;

  void open(Clock::time_point deadline) {
    opened_ = true;
    sink_ = open_pulse_sink(deadline);
    if (sink_ == nullptr) sink_ = open_alsa_sink();
    if (sink_ != nullptr) synth_.emplace(sink_->rate());
  }

  bool opened_ = false;
  std::unique_ptr<Sink> sink_;
  std::optional<SquareSynth> synth_;
};

}  // namespace
}  // namespace tone

int Beep(std::uint32_t frequency, std::uint32_t duration) {
  return tone::Output::instance().beep(frequency, duration);
}
