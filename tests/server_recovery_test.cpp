// What the system does to a run's sound server: it answers the first
// connection late, stalls mid-run, or is restarted. Within the output's
// patience none of it costs a tone: the run waits, and plays on where it
// stopped. Each way the programs are heard gets a server of its own, whose
// front end (the process that answers the programs) the test harms.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "expected.h"
#include "rendered.h"
#include "sound_server.h"
#include "take.h"
#include "void_take.h"
#include "ways.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;
using analysis::between;
using analysis::score_ms;
using sound::kCycleMs;

// The melody's first twelve entries, 9.6 s: long and short tones, 416 Hz
// among them, through the same output as the programs.
std::vector<recorder::Request> opening() {
  std::vector<recorder::Request> requests = expected::melody();
  requests.resize(12);
  return requests;
}

std::vector<std::string> argv_for(const std::vector<recorder::Request>& requests) {
  return expected::making(TONE_REQUESTS, requests);
}

// The silences in `take` that `tones` do not score.
std::vector<analysis::Span> unscored(const sound::Take& take,
                                     const std::vector<analysis::Tone>& tones) {
  return analysis::unscored(analysis::silences(take.recording, 20), tones, 5);
}

std::string listed(const std::vector<analysis::Span>& spans) {
  std::ostringstream out;
  for (const analysis::Span& span : spans)
    out << " " << span.length_ms << " ms at " << span.begin_ms;
  return out.str();
}

// The one silence in `take` that `tones` do not score: the fault's.
analysis::Span the_fault(const sound::Take& take, const std::vector<analysis::Tone>& tones) {
  const std::vector<analysis::Span> extra = unscored(take, tones);
  EXPECT_EQ(extra.size(), 1U) << "heard not one silence for the fault but " << extra.size() << ":"
                              << listed(extra);
  return extra.empty() ? analysis::Span{0, 0} : extra.front();
}

struct Seam {
  analysis::Span gap;  // the one silence the score does not have, if any
  double lost_ms;      // of the score, in it
};

// Judges a take in which the run stopped and went on: at most one silence
// that the score does not have, and on each side of the seam the score, tone
// for tone. A run that plays on at once through another path may leave no
// silence: its seam then lies after where the recording stood as the harm
// began, within what the recorder had yet to write and a cycle or two.
Seam judge_seam(const sound::Take& take, const std::vector<analysis::Tone>& tones) {
  const std::vector<analysis::Span> extra = unscored(take, tones);
  EXPECT_LE(extra.size(), 1U) << "heard more than one silence for the fault:" << listed(extra);
  const analysis::Report whole = analysis::check(take.recording, tones, expected::kMelodyTolerance);
  if (whole.onset_ms < 0) {
    ADD_FAILURE() << "nothing heard";
    return {{0, 0}, score_ms(tones)};
  }
  // Where the recording is cut for each side: through the middle of the
  // silence, or around the seam it could not hear.
  analysis::Span gap{0, 0};
  double before_to = 0;
  double after_from = 0;
  if (!extra.empty()) {
    gap = extra.front();
    before_to = after_from = gap.begin_ms + gap.length_ms / 2;
  } else {
    EXPECT_GE(take.harmed_ms, whole.onset_ms) << "no silence, and no harm placed in the take";
    gap.begin_ms = before_to = take.harmed_ms;
    after_from = take.harmed_ms + 5 * kCycleMs;
  }
  // Where the score stood as the sound stopped, and as it started again.
  const double stopped_at = gap.begin_ms - whole.onset_ms;
  const double resumed_at =
      score_ms(tones) - (whole.onset_ms + whole.span_ms - (gap.begin_ms + gap.length_ms));
  const double lost_ms = resumed_at - stopped_at;
  EXPECT_GE(lost_ms, -5) << "heard " << -lost_ms << " ms more than the score";
  // Each side cut clear of a change of pitch it is close to: a few ms of a
  // tone are too few periods to measure its pitch to a thousandth.
  const double before_at = analysis::clear_of_changes(tones, stopped_at, -30);
  const double before_cut =
      before_at == stopped_at ? before_to : gap.begin_ms - (stopped_at - before_at);
  const analysis::Report before =
      analysis::check(analysis::without(take.recording, {before_cut, 1e9}),
                      between(tones, 0, before_at), expected::kMelodyTolerance);
  EXPECT_TRUE(before.faults.empty()) << "before the seam:" << analysis::listed(before);
  const double seam_end = std::max(after_from, gap.begin_ms + gap.length_ms);
  const double after_seam = resumed_at + (seam_end - gap.begin_ms - gap.length_ms);
  const double after_at = analysis::clear_of_changes(tones, after_seam, 30);
  const double after_cut = after_at == after_seam ? after_from : seam_end + (after_at - after_seam);
  const analysis::Report after =
      analysis::check(analysis::from(take.recording, after_cut), between(tones, after_at, 1e9),
                      expected::kMelodyTolerance);
  EXPECT_TRUE(after.faults.empty()) << "after the seam:" << analysis::listed(after);
  return {gap, lost_ms};
}

// A restart may lose the score up to a few ms before a change of pitch:
// the few periods left of that tone cannot place its pitch to a thousandth
// (at 622 Hz, 7 ms of it measured 621.1 Hz), and no side of the seam ends
// or starts on them.
TEST(Seam, IsJudgedClearOfAFewPeriodsOfATone) {
  const std::vector<analysis::Tone> tones = expected::heard(opening());
  for (const double resumed_at : {3170.0, 3193.0, 3195.0}) {
    SCOPED_TRACE(resumed_at);
    sound::Take take;
    take.recording = analysis::rendered(tones);
    // 650 ms of silence where the score had 2850 ms to `resumed_at`.
    std::vector<std::int16_t>& heard = take.recording.samples;
    const auto at = [](double ms) { return static_cast<std::ptrdiff_t>((100 + ms) * 48); };
    heard.erase(heard.begin() + at(2850), heard.begin() + at(resumed_at));
    heard.insert(heard.begin() + at(2850), 650 * 48, 0);
    EXPECT_NEAR(judge_seam(take, tones).lost_ms, resumed_at - 2850, 1);
  }
}

class Recovery : public ThroughBackend {
 protected:
  // Records `argv` started while the front end is stopped, which answers
  // `late` after.
  sound::Take answered_late(const std::vector<std::string>& argv, std::chrono::milliseconds late) {
    return sound::record(
        server(), argv, env(),
        [&](proc::Background&) {
          std::this_thread::sleep_for(late);
          own().signal_front_end(SIGCONT);
        },
        [&] { own().signal_front_end(SIGSTOP); }, sound::Harm::intended);
  }

  void expect_restart_loses_only_what_the_server_held(std::chrono::milliseconds stopped);
};

// A socket-activated server starting for its first client, or a sink that
// takes its time to resume: the run waits for the answer, and is whole.
TEST_P(Recovery, FirstConnectionAnsweredLateStillHearsTheSweep) {
  const sound::Take take = answered_late({SWEEP_BIN}, 1500ms);
  sound::expect_clean_exit(take.outcome);
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  std::printf("%s: sweep answered 1.5 s late, process %.0f ms\n", GetParam().name,
              take.outcome.seconds * 1000);
}

// Through the daemon's ALSA sink the late answer needs only the melody's
// features: a void take of the whole one cost a minute of a run's end.
TEST_P(Recovery, FirstConnectionAnsweredLateStillHearsTheMelody) {
  const bool whole = sound::hears_the_whole_melody(GetParam());
  const std::vector<recorder::Request> requests =
      whole ? expected::melody() : expected::short_melody();
  const sound::Take take =
      answered_late(whole ? std::vector<std::string>{MUSIC_BIN} : argv_for(requests), 2500ms);
  sound::expect_clean_exit(take.outcome);
  const std::vector<analysis::Tone> melody = expected::heard(requests);
  const analysis::Report report =
      analysis::check(take.recording, melody, expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  const double longer_ms = take.outcome.seconds * 1000 - score_ms(melody);
  EXPECT_LT(longer_ms, 2800) << "the run took " << longer_ms << " ms more than its score";
  std::printf("%s: melody answered 2.5 s late, the run %.0f ms longer than its score\n",
              GetParam().name, longer_ms);
}

// A stall of the server, through libpulse or through ALSA's pulse plugin,
// whose writes the output waits on as it waits on a card's.
class Stall : public Recovery {
 protected:
  // Where the program plays through ALSA, its default device is the pulse
  // plugin, sent to the daemon, which libpulse itself cannot find.
  proc::Env stall_env() {
    proc::Env env = this->env();
    if (GetParam().client_api != std::string("alsa")) return env;
    const std::string native = "unix:" + server().env.at("XDG_RUNTIME_DIR") + "/pulse/native";
    std::ofstream(home_ / ".asoundrc")
        << "pcm.!default { type pulse server \"" << native
        << "\" }\nctl.!default { type pulse server \"" << native << "\" }\n";
    env["HOME"] = home_.path();
    return env;
  }

  const proc::TempDir home_;
};

// A server that stops answering for 2 s, less than the output's patience:
// the run waits it out and loses nothing.
TEST_P(Stall, MidRunCostsNoTone) {
  const std::vector<analysis::Tone> tones = expected::heard(opening());
  // A stop that lands while the server's node for the stream is at work in
  // a cycle takes that cycle of the stream with it, and the graph says so.
  const std::string watch = sound::watch_log_of(server().graph_log);
  std::size_t watched = 0;
  const sound::Take take = sound::record(
      server(), argv_for(opening()), stall_env(),
      [&](proc::Background&) {
        std::this_thread::sleep_for(3s);
        sound::harm_begins();
        own().signal_front_end(SIGSTOP);
        std::this_thread::sleep_for(2s);
        own().signal_front_end(SIGCONT);
      },
      [&] { watched = proc::slurp(watch).size(); }, sound::Harm::intended);
  sound::expect_clean_exit(take.outcome);
  int caught = 0;
  std::istringstream said(proc::slurp(watch).substr(watched));
  for (std::string line; std::getline(said, line);) {
    if (sound::caught_at_work(line)) ++caught;
  }
  if (caught > 0) {
    const Seam seam = judge_seam(take, tones);
    EXPECT_LE(seam.lost_ms, caught * kCycleMs + 1)
        << "lost " << seam.lost_ms << " ms, where the stop caught " << caught << " cycles";
    std::printf("%s: stalled 2 s, the stop caught the server at work in %d cycles: %.1f ms lost\n",
                GetParam().name, caught, seam.lost_ms);
    return;
  }
  const analysis::Span stall = the_fault(take, tones);
  // The server plays what it held before it ran dry, at most the lead.
  EXPECT_GE(stall.length_ms, 2000.0 - expected::kLeadMs - 100);
  EXPECT_LE(stall.length_ms, 2000.0 + 200);
  const analysis::Report report =
      analysis::check(analysis::without(take.recording, stall), tones, expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  std::printf("%s: stalled 2 s, silence of %.1f ms, the rest spans %.3f ms\n", GetParam().name,
              stall.length_ms, report.span_ms);
}

// The server killed and started again half a second later: the run looks
// for it again with its requests held, and plays on where it stopped. Only
// what the old server held may be lost: the lead, what its sink is set to
// render ahead, and what the graph below had of it, in the device and in
// flight, which is whole cycles of it. The daemon's takes here lost 263,
// 285 or 306 ms: the lead and the sink's 100 ms, and 0 to 2 cycles.
// `stopped` first, the server dies with a request of the run's unanswered,
// as a hung server that is killed does: libpulse cancels the request.
void Recovery::expect_restart_loses_only_what_the_server_held(std::chrono::milliseconds stopped) {
  const std::vector<analysis::Tone> tones = expected::heard(opening());
  double sink_ms = 0;  // what the server's sink is set to hold beside the lead
  const sound::Take take = sound::record(
      server(), argv_for(opening()), env(),
      [&](proc::Background&) {
        std::this_thread::sleep_for(3s);
        sink_ms = sound::sink_latency_ms(server());
        sound::harm_begins();
        if (stopped > 0ms) {
          own().signal_front_end(SIGSTOP);
          std::this_thread::sleep_for(stopped);
        }
        own().restart_front_end(500ms);
      },
      {}, sound::Harm::intended);
  sound::expect_clean_exit(take.outcome);
  const Seam seam = judge_seam(take, tones);
  const double held_ms = expected::kLeadMs + sink_ms + 3 * kCycleMs + 5;
  EXPECT_LE(seam.lost_ms, held_ms)
      << "lost " << seam.lost_ms << " ms of the score, where the server held " << held_ms;
  std::printf(
      "%s: stopped %lld ms, gone 0.5 s, silence of %.1f ms, %.1f ms of the score lost; sink "
      "latency %.1f ms\n",
      GetParam().name, static_cast<long long>(stopped.count()), seam.gap.length_ms, seam.lost_ms,
      sink_ms);
}

TEST_P(Recovery, RestartMidRunLosesOnlyWhatTheServerHeld) {
  expect_restart_loses_only_what_the_server_held(0ms);
}

TEST_P(Recovery, KilledWhileStoppedLosesOnlyWhatTheServerHeld) {
  expect_restart_loses_only_what_the_server_held(300ms);
}

// The PulseAudio interface of a PipeWire, and the daemon playing into a
// PipeWire of its own, which records it and lives on while the daemon
// stops or is restarted.
const sound::Backend kDaemonOnAlsaSink{
    "pulseaudio_alsa", "pulseaudio", {}, sound::Hearing::alsa_sink};

INSTANTIATE_TEST_SUITE_P(FrontEnds, Recovery,
                         ::testing::Values(sound::backends().front(), kDaemonOnAlsaSink),
                         [](const auto& test) { return std::string(test.param.name); });

// Through ALSA as well, to the daemon on its ALSA sink: the graph below
// records while the daemon stalls, as a PipeWire stalled itself cannot.
INSTANTIATE_TEST_SUITE_P(FrontEnds, Stall,
                         ::testing::Values(sound::backends().front(), kDaemonOnAlsaSink,
                                           sound::Backend{"alsa_to_pulseaudio_alsa",
                                                          "alsa",
                                                          {{"PULSE_SERVER", "unix:/nonexistent"}},
                                                          sound::Hearing::alsa_sink}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
