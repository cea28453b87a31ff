// Counts the instructions of a whole run, ours and plain players' of the
// very same audio, with callgrind, which counts the same on every run
// whatever the machine's load, and says what each part costs. Figures
// only: nothing here passes or fails.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "beep_render.h"
#include "process.h"
#include "sound_server.h"

namespace {

using namespace std::chrono_literals;

// What a run's instructions went to, by the functions that did it, with
// all they called.
struct Parts {
  long total = 0;
  long start = 0;  // the dynamic linker, before main
  long load = 0;   // dlopen of a sound library
  long synth = 0;  // rendering the tones
  long loop = 0;   // libpulse's main loop, or the ALSA plugin's writes
};

// The count a line of callgrind_annotate starts with: "  1,751,483 (18.7%) ...".
long count_of(const std::string& line) {
  std::string digits;
  for (const char c : line.substr(0, line.find('('))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits.empty() ? 0 : std::stol(digits);
}

// Inclusive counts of `function`, as callgrind_annotate lists it: the most
// it gives any one entry of that name.
long inclusive(const std::string& annotated, const std::string& function) {
  long most = 0;
  std::istringstream lines(annotated);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(":" + function);
    if (at == std::string::npos) continue;
    const char after =
        line.size() > at + 1 + function.size() ? line[at + 1 + function.size()] : ' ';
    if (after == ' ' || after == '[') most = std::max(most, count_of(line));
  }
  return most;
}

Parts counted(const std::vector<std::string>& argv, const proc::Env& env, const std::string& out) {
  std::vector<std::string> run{"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
  run.insert(run.end(), argv.begin(), argv.end());
  const proc::Outcome ran = proc::run(run, env, 300s);
  if (!ran.exited || ran.status != 0) {
    std::fprintf(stderr, "%s failed under valgrind: %s\n", argv.front().c_str(), ran.err.c_str());
    return {};
  }
  const std::string annotated =
      proc::run({"callgrind_annotate", "--inclusive=yes", "--threshold=100", out}, env, 60s).out;
  Parts parts;
  std::istringstream lines(annotated);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("PROGRAM TOTALS") != std::string::npos) parts.total = count_of(line);
  }
  parts.start = inclusive(annotated, "_dl_start");
  parts.load = inclusive(annotated, "dlopen@@GLIBC_2.34");
  parts.synth = inclusive(annotated, "tone::SquareSynth::render(short*, unsigned long)");
  // pacat iterates libpulse's loop, which dispatches; ours dispatches it.
  parts.loop = std::max(inclusive(annotated, "pa_mainloop_iterate"),
                        inclusive(annotated, "pa_mainloop_dispatch")) +
               inclusive(annotated, "snd_pcm_writei");
  return parts;
}

std::string rendered(const char* program, const std::string& wav) {
  proc::Env env = proc::inherited_env();
  env[render::kWavVariable] = wav;
  proc::run({program}, env);
  return wav;
}

}  // namespace

int main() {
  // A PipeWire of its own, with a null sink as its default, as the tests'.
  const sound::PipeWireServer own;
  const proc::Env& env = own.server().env;
  proc::Env alsa = env;  // libpulse pointed at no server: ours plays through ALSA
  alsa["PULSE_SERVER"] = "unix:/nonexistent";
  const proc::TempDir dir;
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    const proc::Env* env;
  };
  for (const auto& [what, program, ours] : {std::tuple{"sweep", SWEEP_RENDERED, SWEEP_BIN},
                                            std::tuple{"melody", MUSIC_RENDERED, MUSIC_BIN}}) {
    const std::string wav = rendered(program, dir / (std::string(what) + ".wav"));
    const std::vector<Row> rows{
        {"ours, through libpulse", {ours}, &env},
        {"ours, through ALSA", {ours}, &alsa},
        {"pacat --latency-msec=160",
         {"pacat", "--latency-msec=160", "--file-format=wav", wav},
         &env},
        {"paplay", {"paplay", wav}, &env},
        {"pw-play", {"pw-play", wav}, &env},
        {"aplay, through ALSA", {"aplay", "-q", wav}, &alsa},
    };
    std::printf(
        "\nThe %s, instructions of a whole run by callgrind: the dynamic linker before main, "
        "dlopen\n"
        "of the sound library, the synth, libpulse's main loop or ALSA's writes, and the rest.\n"
        "Ratios are of pacat's total.\n\n",
        what);
    std::printf(
        "| player | total | over pacat | start | dlopen | synth | main loop, writes | rest |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::vector<Parts> all;
    for (const Row& row : rows) all.push_back(counted(row.argv, *row.env, dir / "callgrind.out"));
    const double pacat = static_cast<double>(all[2].total);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Parts& p = all[i];
      std::printf("| %s | %ld | %.2f | %ld | %ld | %ld | %ld | %ld |\n", rows[i].name, p.total,
                  pacat > 0 ? static_cast<double>(p.total) / pacat : 0, p.start, p.load, p.synth,
                  p.loop, p.total - p.start - p.load - p.synth - p.loop);
    }
  }
  return 0;
}
