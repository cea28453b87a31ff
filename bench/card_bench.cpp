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

#include "aligned.h"
#include "analysis.h"
#include "beep_render.h"
#include "card_judge.h"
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
  card::Way way;
  std::vector<Player> players;  // the first is ours, the second its peer
};

struct Take {
  double heard_ms = 0;       // first sound to last
  double lead_in_ms = 0;     // from the card's start to the first sound
  double tail_ms = 0;        // from the last sound to the card's stop
  double wall_ms = 0;        // of the process, in the machine
  double start_lost_ms = 0;  // of the rendering, before its first sound heard
  analysis::Recording recording;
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

Take measure(const std::string& folder, const analysis::Recording& rendered) {
  Take take;
  std::istringstream(proc::slurp(folder + "/out")) >> take.wall_ms;
  const std::string mono = folder + "/mono.wav";
  if (!card::left_channel(folder + "/card.wav", mono)) return take;
  take.recording = analysis::read_wav(mono);
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  if (report.onset_ms < 0) return take;
  take.heard_ms = report.span_ms;
  take.lead_in_ms = report.onset_ms;
  take.tail_ms = static_cast<double>(take.recording.samples.size()) * 1000 / take.recording.rate -
                 report.onset_ms - report.span_ms;
  const aligned::Alignment a = aligned::align(take.recording, rendered);
  take.start_lost_ms = a.ms(static_cast<std::ptrdiff_t>(a.start));
  return take;
}

}  // namespace

int main() {
  const proc::TempDir dir;
  const std::string wav = dir / "sweep-padded.wav";
  proc::Env render_env = proc::inherited_env();
  render_env[render::kWavVariable] = dir / "sweep.wav";
  // As ours streams it: the sweep, then silence that a card plays out as it
  // stops (a plain player pads none of its own).
  const std::string sweep = dir / "sweep.wav";
  if (proc::run({SWEEP_RENDERED}, render_env).status != 0 ||
      proc::run({"sox", sweep, wav, "pad", "0", "0.1"}, render_env).status != 0) {
    std::fprintf(stderr, "could not render the sweep\n");
    return 1;
  }
  const std::string ours = SWEEP_BIN;
  const std::vector<Way> ways{
      // The card's own device takes two channels; plug gives aplay them.
      {card::kHw, {{"sweep", ours}, {"aplay", "aplay -q -D plughw:0 " + wav}}},
      {card::kDmix, {{"sweep", ours}, {"aplay", "aplay -q " + wav}}},
      {card::kPipeWireAlsa,
       {{"sweep", ours}, {"aplay", "aplay -q " + wav}, {"pw-play", "pw-play " + wav}}},
      {card::kPulseAudio, {{"sweep", ours}, {"pacat", "pacat --file-format=wav " + wav}}},
  };
  const std::vector<analysis::Tone> tones = expected::heard(expected::staircase());
  const analysis::Recording rendered = analysis::read_wav(wav);
  constexpr int kRounds = 5;

  // One boot: each round plays every player on every way in turn.
  std::ofstream cases(dir / "cases");
  std::vector<std::pair<std::size_t, std::size_t>> order;  // way, player of each case
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      for (std::size_t p = 0; p < ways[w].players.size(); ++p) {
        cases << card::case_line(ways[w].way.name, timed(ways[w].players[p].command)) << "\n";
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
    takes[order[n].first][order[n].second].push_back(
        measure(out + "/" + std::to_string(n + 1), rendered));
  }

  std::printf(
      "The sweep (700 ms) on the virtual machine's card, %d rounds in one boot, medians. Whole:\n"
      "judged as the card's tests judge ours, where dmix's start is bounded by aplay's of the\n"
      "round. Start lost: of the rendering, before its first sound heard, median and most.\n"
      "Lead-in is the card's start to the first sound; tail, the last sound to the card's stop.\n"
      "Ratios are ours over the player's.\n\n",
      kRounds);
  std::printf(
      "| way | player | whole | heard | start lost | lead-in | tail | wall in the machine | wall, "
      "ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t w = 0; w < ways.size(); ++w) {
    const auto values = [&](std::size_t p, double Take::*field) {
      std::vector<double> all;
      for (const Take& take : takes[w][p]) all.push_back(take.*field);
      return all;
    };
    const auto figure = [&](std::size_t p, double Take::*field) {
      return median(values(p, field));
    };
    for (std::size_t p = 0; p < ways[w].players.size(); ++p) {
      int whole = 0;
      for (std::size_t r = 0; r < takes[w][p].size(); ++r) {
        const double peer = takes[w][1][r].start_lost_ms;
        const card::Verdict v = card::judge(takes[w][p][r].recording, rendered, ways[w].way, tones,
                                            expected::kStaircaseTolerance, peer);
        if (v.faults.empty()) {
          ++whole;
          continue;
        }
        std::fprintf(stderr, "%s, %s, round %zu:", ways[w].way.name, ways[w].players[p].name,
                     r + 1);
        for (const std::string& fault : v.faults) std::fprintf(stderr, "\n  %s", fault.c_str());
        std::fprintf(stderr, "%s\n", aligned::listed(v.alignment).c_str());
      }
      const std::vector<double> lost = values(p, &Take::start_lost_ms);
      const double wall = figure(p, &Take::wall_ms);
      std::printf(
          "| %s | %s | %d of %zu | %.2f ms | %.2f / %.2f ms | %.1f ms | %.1f ms | %.0f ms | %.2f "
          "|\n",
          ways[w].way.name, ways[w].players[p].name, whole, takes[w][p].size(),
          figure(p, &Take::heard_ms), median(lost), *std::max_element(lost.begin(), lost.end()),
          figure(p, &Take::lead_in_ms), figure(p, &Take::tail_ms), wall,
          wall > 0 ? figure(0, &Take::wall_ms) / wall : 0);
    }
  }
  return 0;
}
