// Measures the programs beside pw-play of the very same audio, through one
// sound server, and prints one table. Figures only: nothing here passes or fails.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "beep_render.h"
#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"

namespace {

using namespace std::chrono_literals;

struct Run {
  double wall_s = 0;  // by /usr/bin/time
  double cpu_s = 0;   // user + sys
  long rss_kb = 0;
  long private_kb = 0;        // most seen while it played, by smaps_rollup
  double first_sound_ms = 0;  // from start, taken from the recording
  bool gapless = false;
};

// Private_Clean + Private_Dirty of `pid` in kB, what users' tools count
// as a process's own cost; 0 once it has gone. A library's page counts as
// private while no other process maps it, so other programs running at the
// same time lower the figure.
long private_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      long kb = 0;
      std::istringstream(line.substr(line.find(':') + 1)) >> kb;
      total += kb;
    }
  }
  return total;
}

// The most private memory of what `timer`, /usr/bin/time, runs, sampled
// until it ends: time itself is not what plays.
long peak_private_kb(proc::Background& timer) {
  const std::string children =
      "/proc/" + std::to_string(timer.pid()) + "/task/" + std::to_string(timer.pid()) + "/children";
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  long peak = 0;
  while (timer.running() && std::chrono::steady_clock::now() < give_up) {
    std::ifstream listed(children);
    pid_t child = 0;
    if (listed >> child) peak = std::max(peak, private_kb(child));
    std::this_thread::sleep_for(50ms);
  }
  return peak;
}

// Plays `argv` under /usr/bin/time while the sink is recorded.
Run measure(const sound::Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::vector<recorder::Request>& requests, const analysis::Tolerance& tolerance) {
  const proc::TempDir dir;
  const std::string times = dir / "time";
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%e %U %S %M", "-o", times};
  timed.insert(timed.end(), argv.begin(), argv.end());
  Run run;
  const sound::Take take = sound::record(server, timed, env, [&](proc::Background& timer) {
    run.private_kb = peak_private_kb(timer);
  });
  const analysis::Report report =
      analysis::check(take.recording, expected::heard(requests), tolerance);
  double user = 0;
  double sys = 0;
  std::istringstream(proc::slurp(times)) >> run.wall_s >> user >> sys >> run.rss_kb;
  run.cpu_s = user + sys;
  run.first_sound_ms = report.onset_ms - take.started_ms;
  run.gapless = take.outcome.exited && take.outcome.status == 0 && report.faults.empty();
  return run;
}

// Wall time in ms over `runs`, by hyperfine.
struct Timing {
  double mean_ms = 0, median_ms = 0, min_ms = 0, max_ms = 0, user_ms = 0, sys_ms = 0;
};
Timing hyperfine(const std::string& command, int runs, const proc::Env& env) {
  const proc::TempDir dir;
  const std::string csv = dir / "hyperfine.csv";
  const proc::Outcome outcome = proc::run({"hyperfine", "-N", "--warmup", "2", "--runs",
                                           std::to_string(runs), "--export-csv", csv, command},
                                          env, 600s);
  Timing t;
  std::istringstream in(proc::slurp(csv));
  std::string header;
  std::string row;
  std::getline(in, header);
  std::getline(in, row);
  // command,mean,stddev,median,user,system,min,max
  std::vector<std::string> cells;
  std::istringstream fields(row);
  for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
  if (outcome.status != 0 || cells.size() < 8) {
    std::fprintf(stderr, "hyperfine failed for %s: %s\n", command.c_str(), outcome.err.c_str());
    return t;
  }
  const auto ms = [&](std::size_t i) { return std::stod(cells[cells.size() - 8 + i]) * 1000; };
  t = {ms(1), ms(3), ms(6), ms(7), ms(4), ms(5)};
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Rendered {
  std::string wav;
  // With 0.2 s of silence after it, since pw-play stops some 18 ms short of
  // the end of its file; recordings of it are checked with this one.
  std::string padded;
};

Rendered render_wav(const char* program, const std::string& dir, const char* name) {
  Rendered r{dir + "/" + name + ".wav", dir + "/" + name + "-padded.wav"};
  proc::Env env = proc::inherited_env();
  env[render::kWavVariable] = r.wav;
  proc::run({program}, env);
  proc::run({"sox", r.wav, r.padded, "pad", "0", "0.2"}, env);
  return r;
}

}  // namespace

int main() {
  // A PipeWire of its own, with a null sink as its default, as the tests'.
  const sound::PipeWireServer own;
  const sound::Server& server = own.server();
  const proc::TempDir dir;
  const Rendered melody_wav = render_wav(MUSIC_RENDERED, dir.path(), "melody");
  const Rendered sweep_wav = render_wav(SWEEP_RENDERED, dir.path(), "sweep");
  constexpr int kSweeps = 20;
  constexpr int kTimedSweeps = 11;

  std::printf(
      "Measured side by side through one PipeWire null sink. First sound is the onset in the\n"
      "recording less where the program started in it; the recorder writes in buffers of\n"
      "about 21 ms, so it is known to that.\n\n");
  std::printf(
      "| what | wall | over ideal | CPU (user+sys) | peak RSS | private, peak | first sound | "
      "gapless |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const auto row = [](const char* what, const Run& r, double ideal_s) {
    std::printf("| %s | %.2f s | %.4f x | %.3f s | %.1f MB | %.1f MB | %.1f ms | %s |\n", what,
                r.wall_s, r.wall_s / ideal_s, r.cpu_s, static_cast<double>(r.rss_kb) / 1024,
                static_cast<double>(r.private_kb) / 1024, r.first_sound_ms,
                r.gapless ? "yes" : "NO");
  };
  std::vector<Run> music;
  for (const sound::Backend& backend : sound::backends()) {
    if (backend.hearing != sound::Hearing::pipewire) continue;
    music.push_back(measure(server, {MUSIC_BIN}, sound::env_for(server, backend),
                            expected::melody(), expected::kMelodyTolerance));
    row(("music through " + std::string(backend.name)).c_str(), music.back(), 51.4);
  }
  // A card's own device takes stereo S32 at its own rate, which the output
  // converts to. The stand-in for a 44.1 kHz card has the server resample
  // what it is given, in the player's own process, for ours and aplay alike.
  struct Card {
    sound::AlsaShape shape;
    Run ours, aplay;
  };
  std::vector<Card> cards{{{"48k_s32_stereo", 48000, "S32_LE", 2}, {}, {}},
                          {{"44k_s32_stereo", 44100, "S32_LE", 2}, {}, {}}};
  // What a plain ALSA player runs on that device: the same audio in its format.
  const auto aplay_on = [&](const Card& card) {
    const std::string rate = std::to_string(card.shape.rate);
    return std::vector<std::string>{"aplay",
                                    "-q",
                                    "-t",
                                    "raw",
                                    "-f",
                                    "S32_LE",
                                    "-r",
                                    rate,
                                    "-c",
                                    "2",
                                    dir / ("melody-s32-" + rate + ".raw")};
  };
  for (Card& card : cards) {
    const proc::TempDir home;
    const proc::Env env = sound::env_for_alsa_shape(server, card.shape, home.path());
    const std::string rate = std::to_string(card.shape.rate);
    card.ours = measure(server, {MUSIC_BIN}, env, expected::melody(), expected::kMelodyTolerance);
    row(("music through alsa, " + rate + " Hz stereo S32 device").c_str(), card.ours, 51.4);
    const std::vector<std::string> aplay = aplay_on(card);
    proc::run({"sox", melody_wav.padded, "-t", "raw", "-r", rate, "-c", "2", "-e", "signed", "-b",
               "32", aplay.back()},
              proc::inherited_env());
    card.aplay = measure(server, aplay, env, expected::melody(), expected::kMelodyTolerance);
    row("aplay, same melody on that device (+0.2 s of silence)", card.aplay, 51.6);
  }
  const Run player = measure(server, {"pw-play", melody_wav.padded}, server.env, expected::melody(),
                             expected::kMelodyTolerance);
  row("pw-play, same melody (+0.2 s of silence)", player, 51.6);

  // CPU time here varies by half from one run to the next, so the goals
  // take the median of three runs of each, interleaved: the ones above and
  // two rounds more, through libpulse, on the 48 kHz device and pw-play.
  const sound::Backend& pulse = sound::backends().front();
  std::vector<double> cpu_pulse{music.front().cpu_s};
  std::vector<double> cpu_card{cards.front().ours.cpu_s};
  std::vector<double> cpu_aplay{cards.front().aplay.cpu_s};
  std::vector<double> cpu_player{player.cpu_s};
  for (int round = 1; round < 3; ++round) {
    const auto cpu = [&](const std::vector<std::string>& argv, const proc::Env& env) {
      return measure(server, argv, env, expected::melody(), expected::kMelodyTolerance).cpu_s;
    };
    const proc::TempDir home;
    const proc::Env card = sound::env_for_alsa_shape(server, cards.front().shape, home.path());
    cpu_pulse.push_back(cpu({MUSIC_BIN}, sound::env_for(server, pulse)));
    cpu_card.push_back(cpu({MUSIC_BIN}, card));
    cpu_aplay.push_back(cpu(aplay_on(cards.front()), card));
    cpu_player.push_back(cpu({"pw-play", melody_wav.padded}, server.env));
  }
  const auto listed = [](const std::vector<double>& v) {
    std::string text;
    for (const double cpu : v)
      text += (text.empty() ? "" : ", ") + std::to_string(cpu).substr(0, 4);
    return text;
  };
  std::printf("\n| CPU, the melody (3 interleaved runs) | median | runs |\n|---|---|---|\n");
  std::printf("| music through libpulse | %.2f s | %s |\n", median(cpu_pulse),
              listed(cpu_pulse).c_str());
  std::printf("| music through alsa, 48000 Hz stereo S32 device | %.2f s | %s |\n",
              median(cpu_card), listed(cpu_card).c_str());
  std::printf("| aplay on that device | %.2f s | %s |\n", median(cpu_aplay),
              listed(cpu_aplay).c_str());
  std::printf("| pw-play | %.2f s | %s |\n", median(cpu_player), listed(cpu_player).c_str());

  std::vector<double> ours_first;
  std::vector<double> theirs_first;
  int ours_gapless = 0;
  int theirs_gapless = 0;
  for (int i = 0; i < kSweeps; ++i) {
    const Run ours = measure(server, {SWEEP_BIN}, server.env, expected::staircase(),
                             expected::kStaircaseTolerance);
    const Run theirs = measure(server, {"pw-play", sweep_wav.padded}, server.env,
                               expected::staircase(), expected::kStaircaseTolerance);
    ours_first.push_back(ours.first_sound_ms);
    theirs_first.push_back(theirs.first_sound_ms);
    ours_gapless += ours.gapless ? 1 : 0;
    theirs_gapless += theirs.gapless ? 1 : 0;
  }
  const Timing sweep = hyperfine(SWEEP_BIN, kTimedSweeps, server.env);
  const Timing sweep_player = hyperfine("pw-play " + sweep_wav.wav, kTimedSweeps, server.env);
  const Timing no_server = hyperfine(MUSIC_BIN, 50, sound::without_server());
  const Timing no_server_sweep = hyperfine(SWEEP_BIN, 50, sound::without_server());

  std::printf(
      "\n| what | wall median (%d runs) | min ... max | CPU mean | first sound, median of %d | "
      "gapless |\n",
      kTimedSweeps, kSweeps);
  std::printf("|---|---|---|---|---|---|\n");
  const auto timing_row = [&](const char* what, const Timing& t, double first, int gapless) {
    std::printf("| %s | %.1f ms | %.1f ... %.1f ms | %.1f ms | %.1f ms | %d of %d |\n", what,
                t.median_ms, t.min_ms, t.max_ms, t.user_ms + t.sys_ms, first, gapless, kSweeps);
  };
  timing_row("sweep", sweep, median(ours_first), ours_gapless);
  timing_row("pw-play, same sweep", sweep_player, median(theirs_first), theirs_gapless);

  std::printf("\n| no server (50 runs) | wall mean | min ... max |\n|---|---|---|\n");
  std::printf("| music | %.1f ms | %.1f ... %.1f ms |\n", no_server.mean_ms, no_server.min_ms,
              no_server.max_ms);
  std::printf("| sweep | %.1f ms | %.1f ... %.1f ms |\n", no_server_sweep.mean_ms,
              no_server_sweep.min_ms, no_server_sweep.max_ms);

  // Our stream asks PipeWire for a graph cycle of 1024 frames; pw-play, given the same.
  const Timing sweep_player_1024 =
      hyperfine("pw-play --latency=1024 " + sweep_wav.wav, kTimedSweeps, server.env);
  std::printf("\n| PipeWire, sweep (%d runs) | wall median | min ... max |\n|---|---|---|\n",
              kTimedSweeps);
  std::printf("| sweep | %.1f ms | %.1f ... %.1f ms |\n", sweep.median_ms, sweep.min_ms,
              sweep.max_ms);
  std::printf("| pw-play --latency=1024, same sweep | %.1f ms | %.1f ... %.1f ms |\n",
              sweep_player_1024.median_ms, sweep_player_1024.min_ms, sweep_player_1024.max_ms);

  // The PulseAudio daemon, beside pacat of the same audio with our stream's latency.
  const std::string pacat = "pacat --latency-msec=" + std::to_string(expected::kLeadMs) +
                            " --process-time-msec=" + std::to_string(expected::kLeadMs / 3) +
                            " --file-format=wav ";
  std::printf(
      "\n| PulseAudio daemon | sweep, wall median (%d runs) | pacat, same sweep | ratio | music, "
      "wall | pacat, same melody | ratio |\n|---|---|---|---|---|---|---|\n",
      kTimedSweeps);
  struct DaemonSink {
    const char* name;
    sound::Hearing hearing;
    bool read;  // its monitor recorded, or its pipe read
  };
  const DaemonSink sinks[] = {
      {"null sink, nothing recording", sound::Hearing::monitor_10ms, false},
      {"null sink, monitor recorded at 10 ms", sound::Hearing::monitor_10ms, true},
      {"pipe sink", sound::Hearing::pipe, true}};
  for (const auto& [name, hearing, read] : sinks) {
    try {
      const sound::PulseAudioServer daemon(hearing);
      const proc::Env& env = daemon.server().env;
      // A pipe sink plays only as fast as its pipe is read; a recorder of
      // the monitor sets the null sink's latency to its own.
      std::optional<proc::Background> reader;
      if (read) {
        std::vector<std::string> argv = daemon.server().recorder;
        argv.emplace_back(hearing == sound::Hearing::pipe ? "-n" : "/dev/null");
        reader.emplace(argv, env, dir / "reader");
      }
      const Timing ours = hyperfine(SWEEP_BIN, kTimedSweeps, env);
      const Timing theirs = hyperfine(pacat + sweep_wav.wav, kTimedSweeps, env);
      const double melody_s = proc::run({MUSIC_BIN}, env).seconds;
      const double pacat_melody_s = proc::run({"sh", "-c", pacat + melody_wav.wav}, env).seconds;
      std::printf("| %s | %.1f ms | %.1f ms | %.3f x | %.3f s | %.3f s | %.4f x |\n", name,
                  ours.median_ms, theirs.median_ms, ours.median_ms / theirs.median_ms, melody_s,
                  pacat_melody_s, melody_s / pacat_melody_s);
    } catch (const std::exception& e) {
      std::printf("| %s | no daemon: %s |\n", name, e.what());
    }
  }
  std::printf(
      "\nWith nothing recording its monitor, the null sink renders up to 2 s of silence ahead and\n"
      "reads a new stream only once that has passed: a run begun just after another, pacat's too,\n"
      "is played some 2 s late. pacat's first write, before the sink reads it, has the sink "
      "rewind\n"
      "27 ms of that; ours waits to be read, which keeps the first tone whole on a monitor.\n");

  // Private memory is the goal; peak RSS also counts the shared libraries.
  const auto memory = [](const Run& ours, const Run& theirs) {
    const auto times = [](long a, long b) {
      return static_cast<double>(a) / static_cast<double>(b);
    };
    char text[64];
    std::snprintf(text, sizeof text, "private %.2f x, peak RSS %.2f x",
                  times(ours.private_kb, theirs.private_kb), times(ours.rss_kb, theirs.rss_kb));
    return std::string(text);
  };
  std::printf(
      "\nGoals: music wall <= 1.002 x ideal (%.4f); sweep median <= 740 ms (%.1f); CPU <= 1.2 x "
      "pw-play (%.2f x); private memory <= pw-play (%s); first sound <= 50 ms (%.1f); "
      "no server well under 100 ms (%.1f).\n",
      music.front().wall_s / 51.4, sweep.median_ms, median(cpu_pulse) / median(cpu_player),
      memory(music.front(), player).c_str(), median(ours_first),
      std::max(no_server.mean_ms, no_server_sweep.mean_ms));
  std::printf(
      "Through ALSA, private memory <= aplay's. On the 48000 Hz stereo S32 device: CPU %.2f x "
      "pw-play (medians), memory %s; against aplay there, CPU %.2f x, memory %s.\n",
      median(cpu_card) / median(cpu_player), memory(cards.front().ours, player).c_str(),
      median(cpu_card) / median(cpu_aplay),
      memory(cards.front().ours, cards.front().aplay).c_str());
  // There the stand-in resamples in the player's process, which a card's
  // own device would not: aplay is the fair measure.
  const Card& resampled = cards.back();
  std::printf(
      "Through ALSA on the %u Hz stereo S32 device, one run: CPU %.2f x aplay there, memory %s "
      "against pw-play and %s against aplay.\n",
      resampled.shape.rate, resampled.ours.cpu_s / resampled.aplay.cpu_s,
      memory(resampled.ours, player).c_str(), memory(resampled.ours, resampled.aplay).c_str());
  return 0;
}
