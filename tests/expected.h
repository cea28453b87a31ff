// What the programs must ask for, and what a listener must then hear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis.h"
#include "beep_recorder.h"

namespace expected {

// The melody score, entry for entry, as the score gives it: the tests' own
// copy, so that a slip in the program's table is heard, not repeated.
inline std::vector<recorder::Request> melody() {
  // clang-format off
  return {
      {523, 400},  {622, 400},  {698, 1600}, {698, 400},  {622, 400},    // 1-5
      {523, 1600}, {523, 400},  {466, 400},  {416, 1600}, {466, 400},    // 6-10
      {523, 400},  {466, 1600}, {523, 400},  {622, 400},  {698, 1600},   // 11-15
      {698, 400},  {622, 400},  {523, 1600}, {523, 400},  {466, 400},    // 16-20
      {415, 1600}, {466, 400},  {311, 400},  {349, 1600}, {0, 800},      // 21-25
      {349, 800},  {0, 2400},   {349, 1600}, {392, 1600}, {440, 1600},   // 26-30
      {523, 1600}, {392, 2400}, {440, 800},  {392, 3200}, {349, 1600},   // 31-35
      {392, 1600}, {440, 1600}, {523, 1600}, {587, 3200}, {523, 2400},   // 36-40
      {0, 800},    {440, 400},  {523, 200},  {523, 200},  {587, 200},    // 41-45
      {33, 200},   {698, 400},  {784, 200},  {0, 600},    {1047, 200},   // 46-50
  };
  // clang-format on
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

// The sweep by its rule: counter 30 to 99, 15 x counter + 500 Hz, 10 ms each.
inline std::vector<recorder::Request> staircase() {
  std::vector<recorder::Request> requests;
  for (std::uint32_t counter = 30; counter <= 99; ++counter) {
    requests.push_back({15 * counter + 500, 10});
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

// How far ahead of what is heard a request may return at most, beside what
// the device holds, as the README promises: the bound of every lead.
inline constexpr unsigned kLeadMs = 160;

// How long the output waits for a server that stalls or is gone, as the
// README promises: back within it, nothing is lost; past it, the run ends.
inline constexpr unsigned kPatienceMs = 3000;
// The longest single wait of the output, as docs/output.md gives it: a
// stall is counted from the last progress, at most one such wait before.
inline constexpr unsigned kLongestWaitMs = 200;

// "At once", for a run with no sound to be had: well under the patience, where
// a program that looked for a server for its whole patience would pass.
inline constexpr double kAtOnceSeconds = 1.0;

// How a sound server shows each program, as the README gives it: its client
// by the name it runs under, its stream by what plays.
inline constexpr const char* kMusicClient = "music";
inline constexpr const char* kMusicStream = "Melody";
inline constexpr const char* kMusicRole = "music";
inline constexpr const char* kSweepClient = "sweep";
inline constexpr const char* kSweepStream = "Sweep";
inline constexpr const char* kSweepRole = "event";
// The tests' own player of requests says nothing of what it plays: it is
// shown by its name alone.
inline constexpr const char* kRequestsClient = "tone_requests";

// 415 Hz and 416 Hz, 0.24% apart, must be told apart.
inline constexpr analysis::Tolerance kMelodyTolerance{
    .duration_ms = 1, .pitch = 0.001, .total_ms = 2};
// Neighbouring steps are 0.75% to 1.6% apart.
inline constexpr analysis::Tolerance kStaircaseTolerance{
    .duration_ms = 1, .pitch = 0.003, .total_ms = 1};

}  // namespace expected
