// What users and machines do to a run: stop and resume the program, freeze
// the server as the run ends, suspend the sink. Each way the programs are
// heard gets a server of its own, which records what it played.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "expected.h"
#include "hold_witness.h"
#include "sound_server.h"
#include "take.h"
#include "void_take.h"
#include "ways.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

std::string name_of(const sound::Backend& backend) { return backend.name; }

struct Pause {
  const char* name;
  std::chrono::milliseconds length;
};

class Paused : public ThroughBackendOf<std::tuple<sound::Backend, Pause>> {
 protected:
  const sound::Backend& backend() const override { return std::get<0>(GetParam()); }
};

// Ctrl-Z, then fg: the melody stops where it is, and carries on from there.
// The melody's features carry it through the same output as the melody's.
TEST_P(Paused, MelodyCarriesOnWhereItStopped) {
  const Pause& pause = std::get<1>(GetParam());
  const sound::Take take = sound::record(
      server(), expected::making(TONE_REQUESTS, expected::short_melody()), env(),
      [&](proc::Background& music) {
        std::this_thread::sleep_for(3s);
        sound::harm_begins();
        kill(music.pid(), SIGSTOP);
        std::this_thread::sleep_for(pause.length);
        kill(music.pid(), SIGCONT);
      },
      {}, sound::Harm::intended);
  sound::expect_clean_exit(take.outcome);

  const std::vector<analysis::Tone> melody = expected::heard(expected::short_melody());
  const std::vector<analysis::Span> extra =
      analysis::unscored(analysis::silences(take.recording, 20), melody, 5);
  std::ostringstream spans;
  for (const analysis::Span& span : extra)
    spans << " " << span.length_ms << " ms at " << span.begin_ms;
  ASSERT_EQ(extra.size(), 1U) << "heard not one silence for the pause but " << extra.size() << ":"
                              << spans.str();
  // The server plays what was queued when the program stopped, at most the lead.
  const double length = extra[0].length_ms;
  EXPECT_GE(length, static_cast<double>(pause.length.count()) - expected::kLeadMs - 100);
  EXPECT_LE(length, static_cast<double>(pause.length.count()) + 200);

  const analysis::Report report = analysis::check(analysis::without(take.recording, extra[0]),
                                                  melody, expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  // And the run ends with its last tone, not after waiting out a delay
  // that never reaches zero.
  const double last_heard_ms = report.onset_ms + report.span_ms + length;
  const double exited_ms = take.started_ms + take.outcome.seconds * 1000;
  EXPECT_LT(exited_ms - last_heard_ms, 100)
      << "exited " << exited_ms - last_heard_ms << " ms after the last tone was heard";
  std::printf(
      "%s, paused %lld ms: silence of %.1f ms, the rest spans %.3f ms, process %.0f ms, exit "
      "%.0f ms after the last tone\n",
      backend().name, static_cast<long long>(pause.length.count()), length, report.span_ms,
      take.outcome.seconds * 1000, exited_ms - last_heard_ms);
}

INSTANTIATE_TEST_SUITE_P(Backends, Paused,
                         ::testing::Combine(::testing::ValuesIn(sound::every_path()),
                                            ::testing::Values(Pause{"short", 500ms},
                                                              Pause{"long", 3000ms})),
                         [](const auto& test) {
                           return name_of(std::get<0>(test.param)) + "_" +
                                  std::get<1>(test.param).name;
                         });

using Frozen = ThroughBackend;

// How far into the sweep a recording has heard it, in ms from its first
// sound; 0 before that.
double heard_ms(const analysis::Recording& recording) {
  const auto first = std::find_if(recording.samples.begin(), recording.samples.end(),
                                  [](std::int16_t s) { return std::abs(s) > 32768 / 10; });
  if (first == recording.samples.end()) return 0;
  return static_cast<double>(recording.samples.end() - first) * 1000 / recording.rate;
}

// The server stops answering once the sweep has handed it its last tones,
// while the program drains: the program waits for it only its patience.
TEST_P(Frozen, InTheFinalDrainTheProgramStillEnds) {
  const sound::Listener listener(server());
  // As the recorder has its sink set; an idle one's may differ.
  const double sink_ms = sound::sink_latency_ms(server());
  // PipeWire's PulseAudio interface says when a stream is asked to drain.
  const auto* pipewire = GetParam().client_api == std::string("pipewire-pulse")
                             ? dynamic_cast<const sound::PipeWireServer*>(&own())
                             : nullptr;
  // Elsewhere the recording tells. The output refills once down to two
  // thirds of a lead, so the last tones are handed over at least that far
  // ahead of being played, and the drain follows. It is over once the sink
  // has played the last of them, which a recording beyond the sink (the
  // PipeWire below an ALSA sink) hears the sink's latency later. A third of
  // a lead before that, the program drains.
  const double score = analysis::score_ms(expected::heard(expected::staircase()));
  const double freeze_at = score - expected::kLeadMs / 3.0 - sink_ms;
  // The recording grows a cycle at a time, and the sound goes on between.
  double heard = 0;
  auto grew = std::chrono::steady_clock::now();
  const auto draining = [&] {
    if (pipewire != nullptr) return pipewire->drains_asked(expected::kSweepClient) > 0;
    const double now_heard = heard_ms(listener.heard());
    const auto now = std::chrono::steady_clock::now();
    if (now_heard != heard) grew = now;
    heard = now_heard;
    return heard > 0 &&
           heard + std::chrono::duration<double, std::milli>(now - grew).count() >= freeze_at;
  };
  const proc::TempDir dir;
  proc::Background sweep({SWEEP_BIN}, env(), dir / "sweep");
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  bool drains = false;
  while (!(drains = draining()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  own().signal(SIGSTOP);
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(drains) << "the sweep was never heard to drain";
  heard = heard_ms(listener.heard());
  // Where the server says so, the drain was not over yet.
  if (pipewire != nullptr) {
    EXPECT_EQ(pipewire->drains_done(expected::kSweepClient), 0U) << "frozen after the drain";
  }
  if (const auto* daemon = dynamic_cast<const sound::PulseAudioServer*>(&own())) {
    EXPECT_EQ(daemon->drains_acknowledged(expected::kSweepStream), 0U) << "frozen after the drain";
  }
  const proc::Outcome outcome = sweep.wait(20s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
  own().signal(SIGCONT);
  sound::expect_clean_exit(outcome);
  // The drain waits out what is queued and the sink's latency, at most a
  // lead and that, before a stall counts; then the patience, and the few ms
  // each of its waits may run over. A stall counts from the last progress,
  // at most one wait before the freeze: a program that ended sooner was
  // not draining.
  const double patience = expected::kPatienceMs / 1000.0;
  const double at_most = patience + (expected::kLeadMs + sink_ms + 150) / 1000;
  const double at_least = patience - expected::kLongestWaitMs / 1000.0;
  EXPECT_LT(seconds, at_most) << "the program waited for the frozen server " << seconds << " s";
  EXPECT_GT(seconds, at_least) << "the program ended " << seconds
                               << " s after the freeze: it was not draining";
  std::printf("%s: frozen %.1f ms into the sweep, exit %.3f s after, of %.3f s to %.3f s\n",
              GetParam().name, heard, seconds, at_least, at_most);
}

INSTANTIATE_TEST_SUITE_P(Backends, Frozen, ::testing::ValuesIn(sound::every_path()),
                         [](const auto& test) { return name_of(test.param); });

class Daemon : public ::testing::TestWithParam<sound::Backend> {
 protected:
  void SetUp() override {
    sound::own_server(server_,
                      [] { return std::make_unique<sound::PulseAudioServer>(GetParam().hearing); });
  }

  // Suspends the sink for `length` mid-melody, and judges the take.
  void suspend_for(std::chrono::milliseconds length);

  std::unique_ptr<sound::PulseAudioServer> server_;
};

// The daemon says when a stream's last sound is played; not a clock of ours.
// Counted from each take's start: a void take made again drained too.
TEST_P(Daemon, AcknowledgesTheDrain) {
  std::size_t before = 0;
  const sound::Take take =
      sound::record(server_->server(), {SWEEP_BIN}, server_->server().env, {},
                    [&] { before = server_->drains_acknowledged(expected::kSweepStream); });
  sound::expect_clean_exit(take.outcome);
  EXPECT_EQ(server_->drains_acknowledged(expected::kSweepStream) - before, 1U);
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  std::printf("%s: process %.0f ms\n", GetParam().name, take.outcome.seconds * 1000);
}

void Daemon::suspend_for(std::chrono::milliseconds length) {
  using Clock = std::chrono::steady_clock;
  const sound::Server& server = server_->server();
  Clock::time_point started;
  Clock::time_point suspending;
  Clock::time_point suspended;
  double sink_ms = 0;  // what the sink is set to hold
  const sound::Take take = sound::record(
      server, expected::making(TONE_REQUESTS, expected::short_melody()), server.env,
      [&](proc::Background&) {
        started = Clock::now();
        std::this_thread::sleep_for(3s);
        sink_ms = sound::sink_latency_ms(server);
        suspending = Clock::now();
        sound::harm_begins();
        proc::run({"pactl", "suspend-sink", server.sink, "1"}, server.env, 10s);
        suspended = Clock::now();
        std::this_thread::sleep_for(length);
        proc::run({"pactl", "suspend-sink", server.sink, "0"}, server.env, 10s);
      },
      {}, sound::Harm::intended);
  sound::expect_clean_exit(take.outcome);
  const std::vector<analysis::Tone> melody = expected::heard(expected::short_melody());
  const analysis::Report whole =
      analysis::check(take.recording, melody, expected::kMelodyTolerance);
  ASSERT_GE(whole.onset_ms, 0) << "nothing heard";

  // Where the recording stood as the sink was asked to suspend, and once it
  // had, each known to within a cycle of the recorder.
  const auto in_take = [&](Clock::time_point at) {
    return take.started_ms + std::chrono::duration<double, std::milli>(at - started).count();
  };
  // The PipeWire below an ALSA sink also plays out the cycle it had begun
  // with what the sink had handed it: the sound stopped up to 27.7 ms after
  // the suspension was done, on a cycle's edge.
  const double played_out_ms =
      (GetParam().hearing == sound::Hearing::alsa_sink ? 2 : 1) * sound::kCycleMs;
  const double asked_ms = in_take(suspending) - sound::kCycleMs;
  const double done_ms = in_take(suspended) + played_out_ms;
  // A sink suspended may stop the recording's clock with its sound (a null
  // sink's monitor, a pipe): the sound then goes on where it stopped. Or the
  // recording goes on in silence (the PipeWire below an ALSA sink): one
  // silence that the score lacks, from the suspension to the resume.
  const std::vector<analysis::Span> extra =
      analysis::unscored(analysis::silences(take.recording, 20), melody, 5);
  std::ostringstream spans;
  for (const analysis::Span& span : extra)
    spans << " " << span.length_ms << " ms at " << span.begin_ms;
  ASSERT_LE(extra.size(), 1U) << "heard more than one silence for the suspension:" << spans.str();
  analysis::Span gap{done_ms, 0};
  if (!extra.empty()) {
    gap = extra.front();
    EXPECT_GE(gap.begin_ms, asked_ms) << "the sound stopped before the sink was suspended";
    EXPECT_LE(gap.begin_ms, done_ms) << "the sound stopped after the sink was suspended";
  }
  const double resumed_ms = gap.begin_ms + gap.length_ms;

  // The score as it stood as the suspension was asked for, counted from its
  // start, and as it was heard again, counted from its end; what lies in
  // between, but for the silence, was heard.
  const double stopped_at = asked_ms - whole.onset_ms;
  const double resumed_at =
      analysis::score_ms(melody) - (whole.onset_ms + whole.span_ms - resumed_ms);
  const double lost_ms = resumed_at - stopped_at - (resumed_ms - asked_ms - gap.length_ms);
  EXPECT_GE(lost_ms, -5) << "heard " << -lost_ms << " ms more than the score";
  EXPECT_LE(lost_ms, sink_ms + 5) << "lost " << lost_ms << " ms of the score, where the sink held "
                                  << sink_ms;
  const double before_at = analysis::clear_of_changes(melody, stopped_at, -30);
  const analysis::Report before =
      analysis::check(analysis::without(take.recording, {asked_ms - (stopped_at - before_at), 1e9}),
                      analysis::between(melody, 0, before_at), expected::kMelodyTolerance);
  EXPECT_TRUE(before.faults.empty()) << "before the suspension:" << analysis::listed(before);
  const double after_at = analysis::clear_of_changes(melody, resumed_at, 30);
  const double after_ms = after_at == resumed_at ? resumed_ms - gap.length_ms / 2
                                                 : resumed_ms + (after_at - resumed_at);
  const analysis::Report after =
      analysis::check(analysis::from(take.recording, after_ms),
                      analysis::between(melody, after_at, 1e9), expected::kMelodyTolerance);
  EXPECT_TRUE(after.faults.empty()) << "after the resume:" << analysis::listed(after);
  std::printf(
      "%s: suspension asked for at %.1f ms, done by %.1f ms, the sound stopped at %.1f ms for "
      "%.1f ms of silence; %.1f ms of the score lost, sink latency %.1f ms; after the resume worst "
      "tone %.3f ms off, worst pitch %.4f%% off\n",
      GetParam().name, asked_ms, done_ms, gap.begin_ms, gap.length_ms, lost_ms, sink_ms,
      after.worst_duration_error_ms, 100 * after.worst_pitch_error);
  // The run waits the suspension out, however long: it is no stall.
  const double longer_ms = take.outcome.seconds * 1000 - analysis::score_ms(melody);
  EXPECT_GT(longer_ms, static_cast<double>(length.count()) - expected::kLeadMs - sink_ms)
      << "the run took only " << longer_ms << " ms more than its score";
  std::printf("%s: suspended %lld ms, the run %.0f ms longer than its score\n", GetParam().name,
              static_cast<long long>(length.count()), longer_ms);
}

// A sink woken from suspend is slow, not gone: the run waits for it, plays
// on where it stopped, tone for tone, and loses only what the sink held.
// The melody's features carry it through the same output as the melody's.
TEST_P(Daemon, SuspendedSinkCostsOnlyWhatItHeld) { suspend_for(2s); }

// A suspension longer than the output's patience (pasuspender, a device
// held elsewhere) is waited out as a pause is, while the server answers.
TEST_P(Daemon, SuspensionLongerThanThePatienceIsWaitedOut) { suspend_for(5s); }

// With nothing recording its monitor, an idle null sink renders 2 s ahead,
// and reads a new stream only once that has passed. Right after a stream
// it is as far ahead as it goes: the second sweep waits longest. Waiting
// is no stall; given up, it lost the lead, and so the drain, which the
// daemon acknowledges only for a stream that prebuffers from the lead on.
TEST(IdleNullSink, StartsTheSweepOnceItsSilenceIsPlayed) {
  std::unique_ptr<sound::PulseAudioServer> server;
  sound::own_server(server, [] {
    return std::make_unique<sound::PulseAudioServer>(sound::Hearing::monitor_10ms);
  });
  if (server == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    const proc::Outcome outcome = proc::run({SWEEP_BIN}, server->server().env, 20s);
    sound::expect_clean_exit(outcome);
    std::printf("sweep %d: process %.0f ms\n", i + 1, outcome.seconds * 1000);
  }
  EXPECT_EQ(server->drains_acknowledged(expected::kSweepStream), 2U);
}

// Holds the CPU the calling thread runs on for `length`, from a thread as
// urgent as any, as a virtual machine holds its real-time threads.
void hold_this_cpu(std::chrono::milliseconds length) {
  std::thread([length] {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
  }).join();
}

// Keeps the calling thread on the CPU it runs on while it lives, and gives
// back the CPUs it had however the test ends.
class OnThisCpu {
 public:
  OnThisCpu() {
    cpu_set_t one{};
    CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
    pinned_ = sched_getaffinity(0, sizeof all_, &all_) == 0 &&
              sched_setaffinity(0, sizeof one, &one) == 0;
  }
  OnThisCpu(const OnThisCpu&) = delete;
  OnThisCpu& operator=(const OnThisCpu&) = delete;
  ~OnThisCpu() {
    if (pinned_) sched_setaffinity(0, sizeof all_, &all_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t all_{};
  bool pinned_ = false;
};

// What a take through the daemon counts on, which says nothing of a hold of
// the machine, however much of the stream it cost: the witness's word.
TEST(HeldMachine, MakesADaemonsTakeVoid) {
  if (!sound::HoldWitness().watching()) {
    if (proc::in_ci()) FAIL() << "no real-time thread may run here";
    GTEST_SKIP() << "no real-time thread may run here";
  }
  std::unique_ptr<sound::PulseAudioServer> server;
  sound::own_server(server, [] {
    return std::make_unique<sound::PulseAudioServer>(sound::Hearing::monitor_10ms);
  });
  if (server == nullptr) return;
  // The test, the witness it starts and the program, on one CPU.
  const OnThisCpu cpu;
  ASSERT_TRUE(cpu.pinned());
  std::string verdict = "judged";
  try {
    sound::record_once(server->server(), expected::making(TONE_REQUESTS, {{440, 1500}}),
                       server->server().env, [](proc::Background&) {
                         std::this_thread::sleep_for(500ms);
                         hold_this_cpu(30ms);
                       });
  } catch (const sound::IncompleteTake& void_take) {
    verdict = void_take.what();
  }
  EXPECT_NE(verdict.find("the machine held"), std::string::npos) << verdict;
  std::printf("%s\n", verdict.c_str());
}

// A take made again waits out the burst of holds that made the last void:
// here a hold half a second in, then a second without one.
TEST(HeldMachine, IsWaitedOutBeforeATakeIsMadeAgain) {
  if (!sound::HoldWitness().watching()) {
    if (proc::in_ci()) FAIL() << "no real-time thread may run here";
    GTEST_SKIP() << "no real-time thread may run here";
  }
  // The waiting witness and the hold, on one CPU.
  const OnThisCpu cpu;
  ASSERT_TRUE(cpu.pinned());
  const auto began = std::chrono::steady_clock::now();
  std::thread holder([] {
    std::this_thread::sleep_for(500ms);
    hold_this_cpu(30ms);
  });
  sound::await_a_quiet_machine(1s, 5s);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - began;
  holder.join();
  EXPECT_GE(waited.count(), 1.5);
  EXPECT_LE(waited.count(), 5.2);
  std::printf("waited %.2f s\n", waited.count());
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, Daemon,
    ::testing::Values(sound::Backend{"null", "pulseaudio", {}, sound::Hearing::monitor_10ms},
                      sound::Backend{"pipe", "pulseaudio", {}, sound::Hearing::pipe},
                      sound::Backend{"alsa", "pulseaudio", {}, sound::Hearing::alsa_sink}),
    [](const auto& test) { return name_of(test.param); });

}  // namespace
