// What the programs must ask for, and what a listener must then hear.
#pragma once

#include <string>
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

// The melody's features in 13.4 s, for a test that needs a melody only to
// carry what it does to the run: tones of 200 to 3200 ms, rests, the 523 Hz
// pair heard as one tone, 587-33-698, 416 and 415, the closing 1047.
inline std::vector<recorder::Request> short_melody() {
  return {{523, 400}, {622, 400},  {698, 1600}, {416, 1600}, {466, 400}, {415, 1600},
          {0, 800},   {392, 3200}, {0, 800},    {440, 400},  {523, 200}, {523, 200},
          {587, 200}, {33, 200},   {698, 400},  {784, 200},  {0, 600},   {1047, 200}};
}

// `program`, a program that makes the tone requests its arguments give, to
// make `requests`.
inline std::vector<std::string> making(const std::string& program,
                                       const std::vector<recorder::Request>& requests) {
  std::vector<std::string> argv{program};
  for (const recorder::Request& r : requests) {
    argv.push_back(std::to_string(r.frequency));
    argv.push_back(std::to_string(r.duration));
  }
  return argv;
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

// A quarter of full scale on each channel, as docs/output.md gives it: what a
// listener must hear, and not the synth's own constant, which it checks.
inline constexpr double kLevel = 0.25;

// 415 Hz and 416 Hz, 0.24% apart, must be told apart.
inline constexpr analysis::Tolerance kMelodyTolerance{
    .duration_ms = 1, .pitch = 0.001, .total_ms = 2};
// Neighbouring steps are 0.75% to 1.6% apart.
inline constexpr analysis::Tolerance kStaircaseTolerance{
    .duration_ms = 1, .pitch = 0.003, .total_ms = 1};

}  // namespace expected
