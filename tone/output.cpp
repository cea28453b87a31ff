#include "output.h"

#include <poll.h>

#include <algorithm>
#include <array>

namespace tone {
namespace {

// The sound server first, plain ALSA where none answers.
constexpr std::array<Opener, 2> kOpeners{open_pulse_sink, open_alsa_sink};

// How often a lost output is looked for again: a server restarted is
// heard again soon after it is back, and one that is gone costs little.
constexpr int kLookAgainMs = 100;

// The most frames a sink is given at once. A request may last longer
// (49 days in 32 bits of ms) than a 32-bit size_t counts frames, or bytes.
constexpr std::uint64_t kMostFrames = std::uint64_t{1} << 24;

}  // namespace

Output& Output::instance() {
  static Output output;
  return output;
}

int Output::beep(std::uint32_t frequency, std::uint32_t duration) {
  if (!opened_) {
    // No output at all ends the run's sound at once: it is looked for
    // again only once one has played.
    opened_ = true;
    sink_ = open_sink(true);
    if (sink_ != nullptr) synth_.emplace(sink_->rate());
  }
  if (sink_ == nullptr) return 0;
  synth_->set_frequency(frequency);
  std::uint64_t frames = synth_->frames_for(duration);
  patience_.new_request();
  while (frames > 0) {
    auto piece = static_cast<std::size_t>(std::min(frames, kMostFrames));
    const std::uint64_t after = frames - piece;
    const Outcome outcome = sink_->play(*synth_, piece, patience_);
    frames = after + piece;  // what the sink did not take is still to play
    if (outcome == Outcome::done) continue;
    // A stall past the patience, or an output lost and not back within it,
    // ends the run's sound.
    if (outcome == Outcome::stalled || !reopen(frequency, frames)) {
      sink_.reset();
      return 0;
    }
  }
  return frequency == 0 || synth_->can_produce(frequency) ? 1 : 0;
}

Output::~Output() {
  if (sink_ == nullptr) return;
  // Fade the last tone out rather than cut it off.
  std::size_t fade = synth_->fade_out();
  patience_.new_request();
  // An output too slow to take the fade would only stall the drain too.
  if (fade > 0 && sink_->play(*synth_, fade, patience_) != Outcome::done) return;
  sink_->drain(patience_);
}

std::unique_ptr<Sink> Output::open_sink(bool first_request) {
  for (const Opener open : kOpeners) {
    Opened opened = open(patience_);
    if (opened.sink != nullptr || opened.server_stuck) return std::move(opened.sink);
    if (first_request) patience_ = {};
  }
  return nullptr;
}

bool Output::reopen(std::uint32_t frequency, std::uint64_t& frames) {
  sink_.reset();
  // What the lost sink had to wait for anyway is no longer to be waited for.
  patience_.new_request();
  for (;;) {
    const Clock::time_point began = Clock::now();
    sink_ = open_sink(false);
    if (sink_ != nullptr) break;
    const int slice = std::min(patience_.slice_ms(), kLookAgainMs);
    if (slice <= 0) return false;
    poll(nullptr, 0, slice);
    // Looking is no progress either: the attempt counts with the wait.
    patience_.count_wait(began, 2 * kLookAgainMs);
  }
  // What is left of the request, at the new output's rate.
  if (sink_->rate() != synth_->rate()) {
    frames = frames * sink_->rate() / synth_->rate();
    synth_.emplace(sink_->rate());
    synth_->set_frequency(frequency);
  }
  return true;
}

}  // namespace tone
