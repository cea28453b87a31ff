// What users and machines do to a run: stop and resume the program, freeze
// the server as the run ends, suspend the sink. Each way the programs are
// heard gets a server of its own, which records what it played.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "expected.h"
#include "sink.h"
#include "sound_server.h"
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
  EXPECT_GE(length, static_cast<double>(pause.length.count()) - tone::kLeadMs - 100);
  EXPECT_LE(length, static_cast<double>(pause.length.count()) + 200);

  const analysis::Report report = analysis::check(analysis::without(take.recording, extra[0]),
                                                  melody, expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  // And the run ends with its last tone, not after waiting out a delay
  // that never reaches zero.
  const double last_heard_ms = report.onset_ms + report.span_ms + length;
  const double exited_ms = take.started_ms + take.outcome.seconds * 1000;
  EXPECT_LT(exited_ms - last_heard_ms, 500)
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

// The server stops answering just as the sweep has handed it its last tones.
TEST_P(Frozen, InTheFinalDrainTheProgramStillEnds) {
  const proc::TempDir dir;
  proc::Background sweep({SWEEP_BIN}, env(), dir / "sweep");
  // 700 ms of sound, the last of it queued some 160 ms before its end.
  std::this_thread::sleep_for(620ms);
  own().signal(SIGSTOP);
  const auto frozen = std::chrono::steady_clock::now();
  // Well under the test's own timeout: a hang shows as a time-out here.
  const proc::Outcome outcome = sweep.wait(20s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
  own().signal(SIGCONT);
  sound::expect_clean_exit(outcome);
  std::printf("%s: exit %.3f s after the freeze\n", GetParam().name, seconds);
}

INSTANTIATE_TEST_SUITE_P(Backends, Frozen, ::testing::ValuesIn(sound::every_path()),
                         [](const auto& test) { return name_of(test.param); });

class Daemon : public ::testing::TestWithParam<sound::Backend> {
 protected:
  void SetUp() override {
    sound::own_server(server_,
                      [] { return std::make_unique<sound::PulseAudioServer>(GetParam().hearing); });
  }

  std::unique_ptr<sound::PulseAudioServer> server_;
};

// The daemon says when a stream's last sound is played; not a clock of ours.
TEST_P(Daemon, AcknowledgesTheDrain) {
  const sound::Take take = sound::record(server_->server(), {SWEEP_BIN}, server_->server().env);
  sound::expect_clean_exit(take.outcome);
  EXPECT_EQ(server_->drains_acknowledged("tone"), 1U);
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  std::printf("%s: process %.0f ms\n", GetParam().name, take.outcome.seconds * 1000);
}

// A sink woken from suspend is slow, not gone: what follows is still heard.
TEST_P(Daemon, SuspendedSinkCostsOnlyWhatItHeld) {
  const sound::Server& server = server_->server();
  const sound::Take take = sound::record(
      server, {MUSIC_BIN}, server.env,
      [&](proc::Background&) {
        std::this_thread::sleep_for(3s);
        proc::run({"pactl", "suspend-sink", server.sink, "1"}, server.env, 10s);
        std::this_thread::sleep_for(2s);
        proc::run({"pactl", "suspend-sink", server.sink, "0"}, server.env, 10s);
      },
      {}, sound::Harm::intended);
  sound::expect_clean_exit(take.outcome);
  // A suspended sink may stop the recording's clock as well as the sound,
  // so what the suspension cost is not judged: from the melody's first rest
  // on, long after it, the melody is whole.
  const std::vector<analysis::Tone> melody = expected::heard(expected::melody());
  std::size_t first_rest = 0;  // of the score
  while (melody[first_rest].frequency != 0) ++first_rest;
  const std::vector<analysis::Tone> rest_of_it(
      melody.begin() + static_cast<std::ptrdiff_t>(first_rest) + 1, melody.end());
  const std::vector<analysis::Span> heard = analysis::silences(take.recording, 20);
  const auto rest = std::find_if(heard.begin(), heard.end(), [&](const analysis::Span& s) {
    return s.begin_ms > take.started_ms + 5000 &&
           std::abs(s.length_ms - melody[first_rest].duration) <= 5;
  });
  ASSERT_NE(rest, heard.end()) << "the melody's first rest is not heard after the suspension";
  const analysis::Report report =
      analysis::check(analysis::from(take.recording, rest->begin_ms + rest->length_ms / 2),
                      rest_of_it, expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
}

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
  EXPECT_EQ(server->drains_acknowledged("tone"), 2U);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, Daemon,
    ::testing::Values(sound::Backend{"null", "pulseaudio", {}, sound::Hearing::monitor_10ms},
                      sound::Backend{"pipe", "pulseaudio", {}, sound::Hearing::pipe},
                      sound::Backend{"alsa", "pulseaudio", {}, sound::Hearing::alsa_sink}),
    [](const auto& test) { return name_of(test.param); });

}  // namespace
