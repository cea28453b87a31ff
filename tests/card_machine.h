// Runs commands on the virtual machine's sound card, for a target that
// defines ON_CARD, PULSEAUDIO_DIR, PROJECT_DIR and WITH_SOUND_CARD.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "analysis.h"
#include "process.h"

namespace card {

// A command line of `argv`, for a shell in the machine.
inline std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// The line of a cases file that runs `command` in the machine, reached
// `way` as tests/on-card takes it.
inline std::string case_line(const std::string& way, const std::string& command) {
  return std::string(ON_CARD) + " " + way + " " + PULSEAUDIO_DIR + " " + command;
}

// Boots one machine for every line of `cases`; case N leaves its card.wav,
// out, err and status in `out`/N. The machine sees this one's root, but for
// its /tmp and home: the project's tree and `keep` stay.
inline proc::Outcome boot(const std::string& cases, const std::string& out, const std::string& keep,
                          std::chrono::seconds at_most) {
  proc::Env env = proc::inherited_env();
  env["TONES_CARD_KEEP"] = std::string(PROJECT_DIR) + ":" + keep;
  return proc::run({WITH_SOUND_CARD, out, "--cases", cases}, env, at_most);
}

// The left channel of the card's recording `wav`, written to `mono`; false
// where sox could not.
inline bool left_channel(const std::string& wav, const std::string& mono) {
  return proc::run({"sox", wav, "-c", "1", mono, "remix", "1"}, proc::inherited_env(),
                   std::chrono::seconds(60))
             .status == 0;
}

}  // namespace card
