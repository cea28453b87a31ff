// What the programs must ask for, and what a listener must then hear.
#pragma once

#include <vector>

#include "analysis.h"
#include "beep_recorder.h"
#include "score.h"
#include "steps.h"

namespace expected {

inline std::vector<recorder::Request> melody() {
  std::vector<recorder::Request> requests;
  for (const music::ToneRequest& r : music::kMelodyScore) {
    requests.push_back({r.frequency, r.duration});
  }
  return requests;
}

inline std::vector<recorder::Request> staircase() {
  std::vector<recorder::Request> requests;
  for (std::int32_t counter = sweep::kFirstStep; counter < sweep::kEndStep; ++counter) {
    requests.push_back({sweep::step_frequency(counter), sweep::kStepDuration});
  }
  return requests;
}

inline std::vector<analysis::Tone> heard(const std::vector<recorder::Request>& requests) {
  std::vector<analysis::Tone> tones;
  for (const recorder::Request& r : requests) {
    tones.push_back({static_cast<double>(r.frequency), static_cast<double>(r.duration)});
  }
  return tones;
}

// 415 Hz and 416 Hz, 0.24% apart, must be told apart.
inline constexpr analysis::Tolerance kMelodyTolerance{
    .duration_ms = 1, .pitch = 0.001, .total_ms = 2};
// Neighbouring steps are 0.75% to 1.6% apart.
inline constexpr analysis::Tolerance kStaircaseTolerance{
    .duration_ms = 1, .pitch = 0.003, .total_ms = 1};

}  // namespace expected
