// Measures the sweep on the virtual machine's sound card beside a plain
// player of the very same audio, in the same machine, each way a user
// reaches a card, and prints one table. Figures only: nothing here passes
// or fails. Wall times in the machine, whose processor is emulated, count
// only as ratios of ours to theirs, taken in turn in one boot.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "beep_render.h"
#include "card_machine.h"
#include "expected.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

struct Player {
  const char* name;
  std::string command;  // run in the machine
};

struct Way {
  const char* name;  // as tests/on-card takes it
  std::vector<Player> players;
};

struct Take {
  double heard_ms = 0;    // first sound to last
  double lead_in_ms = 0;  // from the card's start to the first sound
  double tail_ms = 0;     // from the last sound to the card's stop
  double wall_ms = 0;     // of the process, in the machine
  bool whole = false;     // 70 of 70 steps, as scored
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The player's command, timed in the machine: its wall time in ms, on stdout.
std::string timed(const std::string& command) {
  return "sh -c 'a=$(date +%s%N); " + command + " >/dev/null 2>&1; b=$(date +%s%N); " +
         "echo $(((b - a) / 1000000))'";
}

Take judge(const std::string& folder) {
  Take take;
  std::istringstream(proc::slurp(folder + "/out")) >> take.wall_ms;
  const std::string mono = folder + "/mono.wav";
  if (!card::left_channel(folder + "/card.wav", mono)) return take;
  const analysis::Recording recording = analysis::read_wav(mono);
  const analysis::Report report = analysis::check(recording, expected::heard(expected::staircase()),
                                                  expected::kStaircaseTolerance);
  if (report.onset_ms < 0) return take;
  take.heard_ms = report.span_ms;
  take.lead_in_ms = report.onset_ms;
  take.tail_ms = static_cast<double>(recording.samples.size()) * 1000 / recording.rate -
                 report.onset_ms - report.span_ms;
  take.whole = report.faults.empty();
  return take;
}

}  // namespace

int main() {
  const proc::TempDir dir;
  const std::string wav = dir / "sweep.wav";
  proc::Env render_env = proc::inherited_env();
  render_env[render::kWavVariable] = wav;
  if (proc::run({SWEEP_RENDERED}, render_env).status != 0) {
    std::fprintf(stderr, "could not render the sweep\n");
    return 1;
  }
  const std::string ours = SWEEP_BIN;
  const std::vector<Way> ways{
      // The card's own device takes two channels; plug gives aplay them.
      {"hw", {{"sweep", ours}, {"aplay", "aplay -q -D plughw:0 " + wav}}},
      {"dmix", {{"sweep", ours}, {"aplay", "aplay -q " + wav}}},
      {"pipewire_alsa",
       {{"sweep", ours}, {"aplay", "aplay -q " + wav}, {"pw-play", "pw-play " + wav}}},
      {"pulseaudio", {{"sweep", ours}, {"pacat", "pacat --file-format=wav " + wav}}},
  };
  constexpr int kRounds = 5;

  // One boot: each round plays every player on every way in turn.
  std::ofstream cases(dir / "cases");
  std::vector<std::pair<std::size_t, std::size_t>> order;  // way, player of each case
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      for (std::size_t p = 0; p < ways[w].players.size(); ++p) {
        cases << card::case_line(ways[w].name, timed(ways[w].players[p].command)) << "\n";
        order.emplace_back(w, p);
      }
    }
  }
  cases.close();
  const std::string out = dir / "out";
  const proc::Outcome machine = card::boot(dir / "cases", out, dir.path(), 1800s);
  if (!machine.exited || machine.status != 0) {
    std::fprintf(stderr, "the card's machine failed: %s\n", machine.err.c_str());
    return 1;
  }

  std::vector<std::vector<std::vector<Take>>> takes(ways.size());
  for (std::size_t w = 0; w < ways.size(); ++w) takes[w].resize(ways[w].players.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    takes[order[n].first][order[n].second].push_back(judge(out + "/" + std::to_string(n + 1)));
  }

  std::printf(
      "The sweep (700 ms) on the virtual machine's card, %d rounds in one boot, medians. Lead-in\n"
      "is the card's start to the first sound; tail, the last sound to the card's stop. Ratios\n"
      "are ours over the player's.\n\n",
      kRounds);
  std::printf(
      "| way | player | whole | heard | lead-in | tail | wall in the machine | wall, ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (std::size_t w = 0; w < ways.size(); ++w) {
    const auto figure = [&](std::size_t p, double Take::*field) {
      std::vector<double> values;
      for (const Take& take : takes[w][p]) values.push_back(take.*field);
      return median(values);
    };
    for (std::size_t p = 0; p < ways[w].players.size(); ++p) {
      int whole = 0;
      for (const Take& take : takes[w][p]) whole += take.whole ? 1 : 0;
      const double wall = figure(p, &Take::wall_ms);
      std::printf("| %s | %s | %d of %zu | %.2f ms | %.1f ms | %.1f ms | %.0f ms | %.2f |\n",
                  ways[w].name, ways[w].players[p].name, whole, takes[w][p].size(),
                  figure(p, &Take::heard_ms), figure(p, &Take::lead_in_ms),
                  figure(p, &Take::tail_ms), wall, wall > 0 ? figure(0, &Take::wall_ms) / wall : 0);
    }
  }
  return 0;
}
