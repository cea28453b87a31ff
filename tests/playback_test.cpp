// The built programs, heard through a real sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "beep_render.h"
#include "expected.h"
#include "sound_server.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

void print_figures(const char* what, const analysis::Report& report, const proc::Outcome& run) {
  std::printf(
      "%s: level %.3f FS, sound spans %.3f ms, worst tone %.3f ms off, worst pitch %.4f%% off, "
      "process %.0f ms\n",
      what, report.level, report.span_ms, report.worst_duration_error_ms,
      100 * report.worst_pitch_error, run.seconds * 1000);
}

using Playback = ThroughBackend;

TEST_P(Playback, MelodyIsHeardAsScored) {
  std::string api;
  const sound::Take take = sound::record(server(), {MUSIC_BIN}, env(), [&](proc::Background& p) {
    std::this_thread::sleep_for(1s);
    api = sound::client_api_of(server(), p.pid());
  });
  EXPECT_EQ(api, GetParam().client_api);
  EXPECT_TRUE(take.outcome.exited);
  EXPECT_EQ(take.outcome.status, 0);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");

  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::melody()), expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  EXPECT_NEAR(report.level, 0.25, 0.15);
  print_figures("music", report, take.outcome);
}

// The start of a stream is where a server may lose sound, and the sweep's
// first step lasts only 10 ms: every one of many starts must be whole.
TEST_P(Playback, SweepIsOneUnbrokenStaircaseEveryTime) {
  constexpr int kTakes = 20;
  for (int i = 0; i < kTakes; ++i) {
    SCOPED_TRACE("take " + std::to_string(i + 1) + " of " + std::to_string(kTakes));
    const sound::Take take = sound::record(server(), {SWEEP_BIN}, env());
    EXPECT_TRUE(take.outcome.exited);
    EXPECT_EQ(take.outcome.status, 0);
    EXPECT_EQ(take.outcome.out + take.outcome.err, "");

    const analysis::Report report = analysis::check(
        take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
    EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
    print_figures("sweep", report, take.outcome);
  }
}

TEST_P(Playback, SweepUnderValgrindHasNoMemoryErrorOrLeak) {
  const proc::TempDir dir;
  const std::string log = dir / "valgrind";
  // alsa-lib keeps its parsed configuration to the end, through pointers
  // into its blocks, which valgrind counts as only possibly lost.
  const sound::Take take =
      sound::record(server(),
                    {"valgrind", "--error-exitcode=99", "--leak-check=full",
                     "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log, SWEEP_BIN},
                    env());
  EXPECT_TRUE(take.outcome.exited);
  EXPECT_EQ(take.outcome.status, 0) << proc::slurp(log);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  // Heard; a program slowed this much may leave gaps, which is not what this checks.
  EXPECT_GT(report.level, 0.1);
  std::printf("under valgrind: %zu faults heard, process %.0f ms\n", report.faults.size(),
              take.outcome.seconds * 1000);
}

INSTANTIATE_TEST_SUITE_P(Backends, Playback, ::testing::ValuesIn(sound::every_hearing()),
                         [](const auto& test) { return std::string(test.param.name); });

// Keeps every core but one busy while it lives.
class Load {
 public:
  Load() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores; ++i) {
      spinners_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load() {
    done_ = true;
    for (std::thread& t : spinners_) t.join();
  }
  std::size_t busy() const { return spinners_.size(); }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> spinners_;
};

using UnderLoad = WithServer;

TEST_F(UnderLoad, SweepIsGaplessAtLeastAsOftenAsAPlainPlayer) {
  const sound::Server& server = *server_;
  // The very audio the sweep streams, for pw-play to play.
  const proc::TempDir dir;
  const std::string wav = dir / "sweep.wav";
  proc::Env render_env = proc::inherited_env();
  render_env[render::kWavVariable] = wav;
  ASSERT_EQ(proc::run({SWEEP_RENDERED}, render_env).status, 0);
  // pw-play stops some 18 ms before the end of what it was given: trailing
  // silence keeps that from counting as a gap.
  const std::string padded = dir / "sweep-padded.wav";
  ASSERT_EQ(proc::run({"sox", wav, padded, "pad", "0", "0.2"}, render_env).status, 0);

  const auto gapless = [&](const std::vector<std::string>& argv) {
    const sound::Take take = sound::record(server, argv, server.env);
    const analysis::Report report = analysis::check(
        take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
    const bool clean = take.outcome.exited && take.outcome.status == 0 && report.faults.empty();
    if (!clean)
      std::printf("%s, first sound at %.1f ms:\n%s", argv[0].c_str(),
                  report.onset_ms - take.started_ms, analysis::listed(report).c_str());
    return clean;
  };
  const Load load;
  constexpr int kTakes = 20;
  int ours = 0;
  int theirs = 0;
  for (int i = 0; i < kTakes; ++i) {
    ours += gapless({SWEEP_BIN}) ? 1 : 0;
    theirs += gapless({"pw-play", padded}) ? 1 : 0;
  }
  std::printf("with %zu cores busy, gapless: sweep %d of %d, pw-play %d of %d\n", load.busy(), ours,
              kTakes, theirs, kTakes);
  // A single drop-out of the recorder or the server can hit either player
  // in any take, so the verdict allows for two such events; a sweep that
  // really is less robust under load loses more than that in 20 takes.
  constexpr int kNoise = 2;
  EXPECT_GE(ours + kNoise, theirs);
}

struct Program {
  const char* name;
  const char* path;
};

class NoServer : public ::testing::TestWithParam<Program> {};

TEST_P(NoServer, ExitsAtOnceSilentlyWithStatusZero) {
  const proc::Outcome run = proc::run({GetParam().path, "--some", "args"}, sound::without_server());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Far below what one retry per request would cost; the figure is the benchmark's.
  EXPECT_LT(run.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Each, NoServer,
                         ::testing::Values(Program{"music", MUSIC_BIN},
                                           Program{"sweep", SWEEP_BIN}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
