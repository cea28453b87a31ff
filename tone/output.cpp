#include "output.h"

namespace tone {

Output& Output::instance() {
  static Output output;
  return output;
}

int Output::beep(std::uint32_t frequency, std::uint32_t duration) {
  if (!opened_) open();
  if (sink_ == nullptr) return 0;
  synth_->set_frequency(frequency);
  patience_.begin();
  if (!sink_->play(*synth_, synth_->frames_for(duration), patience_)) {
    // A slow output costs this request; a dead one the rest of the run.
    if (patience_.gave_up()) sink_.reset();
    return 0;
  }
  return frequency == 0 || synth_->can_produce(frequency) ? 1 : 0;
}

Output::~Output() {
  if (sink_ == nullptr) return;
  // Fade the last tone out rather than cut it off.
  const std::size_t fade = synth_->fade_out();
  patience_.begin();
  // An output too slow to take the fade would only stall the drain too.
  if (fade > 0 && !sink_->play(*synth_, fade, patience_)) return;
  sink_->drain(patience_);
}

void Output::open() {
  opened_ = true;
  bool server_stuck = false;
  patience_.begin();
  sink_ = open_pulse_sink(patience_, server_stuck);
  if (sink_ == nullptr && !server_stuck) {
    patience_ = {};
    sink_ = open_alsa_sink();
  }
  if (sink_ != nullptr) synth_.emplace(sink_->rate());
}

}  // namespace tone
