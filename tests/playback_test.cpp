// The built programs, heard through a real sound server.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "beep_render.h"
#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "void_take.h"
#include "ways.h"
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

// Whether the server saw the stream run dry, which tells a gap of the
// program's from one of the server's own: for a failure's message.
std::string what_the_server_said(sound::PrivateServer& server, const std::string& client) {
  const auto* pipewire = dynamic_cast<const sound::PipeWireServer*>(&server);
  if (pipewire == nullptr) return "";
  return "\n  the PulseAudio interface said the stream ran dry " +
         std::to_string(pipewire->underflows(client)) + " times (at most once in 2 s)";
}

using Playback = ThroughBackend;

TEST_P(Playback, MelodyIsHeardAsScored) {
  const bool whole = sound::hears_the_whole_melody(GetParam());
  const std::vector<recorder::Request> melody =
      whole ? expected::melody() : expected::short_melody();
  const std::vector<std::string> argv =
      whole ? std::vector<std::string>{MUSIC_BIN} : expected::making(TONE_REQUESTS, melody);
  std::string api;
  const sound::Take take = sound::record(server(), argv, env(), [&](proc::Background& p) {
    std::this_thread::sleep_for(1s);
    api = sound::client_api_of(server(), p.pid());
  });
  EXPECT_EQ(api, GetParam().client_api);
  EXPECT_TRUE(take.outcome.exited);
  EXPECT_EQ(take.outcome.status, 0);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");

  const analysis::Report report =
      analysis::check(take.recording, expected::heard(melody), expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty())
      << analysis::listed(report)
      << what_the_server_said(own(), whole ? expected::kMusicClient : expected::kRequestsClient);
  // Clean takes come within 0.1 % of it, resampled or not.
  EXPECT_NEAR(report.level, expected::kLevel, 0.01 * expected::kLevel);
  print_figures(whole ? "music" : "the melody's features", report, take.outcome);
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
    EXPECT_TRUE(report.faults.empty())
        << analysis::listed(report) << what_the_server_said(own(), expected::kSweepClient);
    print_figures("sweep", report, take.outcome);
  }
}

// Under valgrind the sweep is slowed enough that the way it is heard need
// not vary: each backend and server once.
using Valgrind = ThroughBackend;

TEST_P(Valgrind, SweepHasNoMemoryErrorOrLeak) {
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
INSTANTIATE_TEST_SUITE_P(Backends, Valgrind, ::testing::ValuesIn(sound::every_hearing()),
                         [](const auto& test) { return std::string(test.param.name); });
INSTANTIATE_TEST_SUITE_P(Asked, Playback, ::testing::ValuesIn(sound::asked_latencies()),
                         [](const auto& test) { return std::string(test.param.name); });

// The cores this process may run on, which a machine that runs the tests
// on a few of its cores has fewer of than it has in all.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Keeps every core but one busy while it lives.
class Load {
 public:
  Load() {
    const unsigned cores = std::max(1U, usable_cores());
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

// A PipeWire of the test's own, for the PulseAudio interface's word on
// when a stream ran dry.
class OwnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    sound::own_server(server_, [] { return std::make_unique<sound::PipeWireServer>(); });
  }

  struct Heard {
    bool ran_dry = false;
    bool measured = false;  // not void three times over
    bool gapless = false;
    // Takes of it void for a cycle the graph waited on its stream for, with
    // the recorder on time.
    int stream_voids = 0;
  };

  // Plays `argv`, whose streams the server knows as `client`, while
  // `during` runs.
  Heard take(const std::vector<std::string>& argv, const std::string& client,
             const std::function<void(proc::Background&)>& during = nullptr) const {
    // The sweep's bytes, mono S16 at 48 kHz, by itself or pacat.
    const long end =
        static_cast<long>(analysis::score_ms(expected::heard(expected::staircase())) * 48 * 2);
    const std::size_t before = server_->underflows(client, end);
    Heard heard;
    std::string heard_as;
    try {
      const sound::Take take = sound::made_again([&](int) {
        try {
          return sound::record_once(server_->server(), argv, server_->server().env, during);
        } catch (const sound::IncompleteTake& void_take) {
          const std::string what = void_take.what();
          if (what.starts_with(sound::kGraphVoid) && sound::held_by(what, client)) {
            ++heard.stream_voids;
          }
          throw;
        }
      });
      const analysis::Report report = analysis::check(
          take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
      heard.measured = true;
      heard.gapless = take.outcome.exited && take.outcome.status == 0 && report.faults.empty();
      heard_as = analysis::listed(report);
    } catch (const sound::IncompleteTake& void_takes) {
      // The server's word is the verdict here, whatever the recording.
      heard_as = void_takes.what();
    }
    heard.ran_dry = server_->underflows(client, end) > before;
    if (!heard.gapless) {
      std::printf("%s%s:\n%s\n", argv[0].c_str(), heard.ran_dry ? ", ran the server dry" : "",
                  heard_as.c_str());
    }
    // The server says so at most once in 2 s: wait, lest the next take's go unsaid.
    if (heard.ran_dry) std::this_thread::sleep_for(2100ms);
    return heard;
  }

  std::unique_ptr<sound::PipeWireServer> server_;
};

using ServerWord = OwnPipeWire;

// What the load test counts on: the server's word for a sweep that fell behind.
TEST_F(ServerWord, ComesWhenTheSweepStallsLongerThanItsLead) {
  const std::size_t streams = server_->playback_streams(expected::kSweepClient);
  const Heard heard = take({SWEEP_BIN}, expected::kSweepClient, [&](proc::Background& sweep) {
    // Once its stream is made, however long that took, and its lead is playing.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (server_->playback_streams(expected::kSweepClient) == streams &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(expected::kLeadMs));
    kill(sweep.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(expected::kLeadMs + 100));
    kill(sweep.pid(), SIGCONT);
  });
  EXPECT_TRUE(heard.ran_dry);
  EXPECT_FALSE(heard.gapless);
}

// What every take counts on: the graph's word for each cycle that it began
// and never completed, as a busy machine makes it do. PipeWire's own log
// says so at most once in 2 s, and of some such cycles not at all.
TEST_F(ServerWord, ComesForEachCycleTheGraphSkips) {
  const std::string watch = sound::watch_log_of(server_->server().graph_log);
  const std::size_t from = proc::slurp(watch).size();
  std::string verdict = "judged";
  try {
    sound::record_once(server_->server(), {SWEEP_BIN}, server_->server().env,
                       [&](proc::Background&) {
                         // Held up twice, as a busy machine holds it, not by a harm of the test's.
                         for (int hold = 0; hold < 2; ++hold) {
                           std::this_thread::sleep_for(300ms);
                           server_->signal(SIGSTOP);
                           std::this_thread::sleep_for(60ms);
                           server_->signal(SIGCONT);
                         }
                       });
  } catch (const sound::IncompleteTake& void_take) {
    verdict = void_take.what();
  }
  EXPECT_NE(verdict, "judged");
  // Each hold, in a line of its own: stamps more than 200 ms apart.
  std::vector<double> holds;
  const std::string said = proc::slurp(watch).substr(from);
  for (std::size_t at = said.find(sound::kSkippedCycle); at != std::string::npos;
       at = said.find(sound::kSkippedCycle, at + 1)) {
    const double stamp = std::strtod(said.c_str() + said.rfind("[W][", at) + 4, nullptr);
    if (holds.empty() || stamp - holds.back() > 0.2) holds.push_back(stamp);
  }
  EXPECT_EQ(holds.size(), 2U) << said;
}

// A skipped cycle is the machine's where nothing of the program's could have
// made it: what the watch said in takes that lost a cycle, and of a program
// that was paused or ended.
TEST(WatchLine, TellsAHoldFromAProgramThatStops) {
  const std::string skipped =
      "[W][46273.564588] graph_watch | (tones_private-42) cycle not completed: the clock moved "
      "from 1956864 to 1958912";
  const std::vector<sound::HoldWitness::Hold> witnessed{{46273.55, 12}};
  const struct {
    const char* left;
    bool witnessed;
    bool held;
  } cases[] = {
      {"", false, true},  // the driver itself woke a cycle late
      {", tone-51 at work", false, true},
      {", tone-51 late", false, true},
      {", tone-51 woken, sink_recorder-48 woken", false, true},
      {", tone-51 woken", false, false},  // the program paused or ended
      {", tone-51 woken", true, true},
      {", ALSA Playback-35 woken, sink_recorder-48 late", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("left:") + c.left + (c.witnessed ? ", witnessed" : ""));
    EXPECT_EQ(sound::held(skipped + c.left, 46273.564588,
                          c.witnessed ? witnessed : std::vector<sound::HoldWitness::Hold>{}),
              c.held);
  }
  EXPECT_FALSE(sound::held("[W][46273.56] graph_watch | received", 46273.56, witnessed));
}

// A harm of the test's may leave the recorder waiting on what it stopped,
// never stopped mid-cycle: what the watch said in harmed takes, and in the
// one whose gap the program was blamed for.
TEST(WatchLine, FindsTheRecorderAtWorkWhateverTheHarm) {
  const std::string skipped =
      "[W][52757.591140] graph_watch | (tones_private-38) cycle not completed: the clock moved "
      "from 92160 to 94208";
  const struct {
    const char* left;
    bool at_work;
  } cases[] = {
      {", sink_recorder-42 at work, tone-50 woken", true},
      {", tone-50 woken, sink_recorder-42 at work", true},
      {", sink_recorder-42 woken, tone-50 at work", false},
      {", ALSA Playback-35 woken, sink_recorder-48 late", false},
      {", sink_recorder-37 late, ALSA Playback-50 woken", false},
      {", tone-50 at work", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("left:") + c.left);
    EXPECT_EQ(sound::recorder_at_work(skipped + c.left), c.at_work);
  }
}

// A stream is blamed for a cycle only where the graph waited on it and the
// recorder kept time: the first case is what the watch said in the take that
// once failed the sweep under load, a hold of the whole machine.
TEST(WatchLine, BlamesAStreamOnlyWhereTheRecorderKeptTime) {
  const std::string skipped =
      "[W][19211.324107] graph_watch | (tones_private-42) cycle not completed: the clock moved "
      "from 2446336 to 2448384";
  const struct {
    const char* left;
    bool blamed;
  } cases[] = {
      {", sink_recorder-35 late, sweep-50 woken", false},
      {", sweep-50 late, sink_recorder-35 late", false},
      {", sweep-50 at work, sink_recorder-35 woken", false},
      {", sweep-50 woken", false},
      {", pacat-52 at work", false},
      {", sweeps-50 at work", false},
      {"", false},
      {", sweep-50 at work", true},
      {", pacat-52 woken, sweep-50 late", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("left:") + c.left);
    EXPECT_EQ(sound::held_by(skipped + c.left, "sweep"), c.blamed);
  }
}

using UnderLoad = OwnPipeWire;

// What the sweep can do wrong under load is to fall behind, so that the
// server runs out of its sound; the server says when that happens. A gap
// can also come from the graph or the recorder, when one of their threads
// misses a cycle, but such a take is made again: a gap left in a take is
// its player's, and the sweep must be heard whole in every take that
// measured it. pacat, a plain player given the same buffering, must never
// run the server dry either: were it to, the load would starve any player
// so buffered, and the sweep's verdict would say nothing of the sweep.
// pacat's own gaps (it has lost a cycle at its start) are no measure of
// the machine's, and excuse none of the sweep's.
TEST_F(UnderLoad, SweepNeverLetsTheServerRunDry) {
  const proc::TempDir dir;
  const std::string wav = dir / "sweep.wav";
  proc::Env render_env = proc::inherited_env();
  render_env[render::kWavVariable] = wav;
  ASSERT_EQ(proc::run({SWEEP_RENDERED}, render_env).status, 0);
  const std::vector<std::string> pacat{
      "pacat", "--latency-msec=" + std::to_string(expected::kLeadMs),
      "--process-time-msec=" + std::to_string(expected::kLeadMs / 3), "--file-format=wav", wav};

  const Load load;
  constexpr int kTakes = 20;
  int ours_dry = 0;
  int ours_measured = 0;
  int ours_gapless = 0;
  int theirs_dry = 0;
  int theirs_gapless = 0;
  int ours_voids = 0;
  int theirs_voids = 0;
  for (int i = 0; i < kTakes; ++i) {
    const Heard ours = take({SWEEP_BIN}, expected::kSweepClient);
    ours_dry += ours.ran_dry ? 1 : 0;
    ours_measured += ours.measured ? 1 : 0;
    ours_gapless += ours.gapless ? 1 : 0;
    ours_voids += ours.stream_voids;
    const Heard theirs = take(pacat, "pacat");
    theirs_voids += theirs.stream_voids;
    theirs_dry += theirs.ran_dry ? 1 : 0;
    theirs_gapless += theirs.gapless ? 1 : 0;
  }
  std::printf(
      "with %zu cores busy, of %d takes: ran the server dry: sweep %d, pacat %d; heard gapless: "
      "sweep %d of %d measured, pacat %d; void for a cycle the graph waited on the stream for: "
      "sweep %d, pacat %d\n",
      load.busy(), kTakes, ours_dry, theirs_dry, ours_gapless, ours_measured, theirs_gapless,
      ours_voids, theirs_voids);
  EXPECT_EQ(ours_dry, 0);
  // A take still void after it was made again measured nothing; most are.
  EXPECT_EQ(ours_gapless, ours_measured) << "the sweep was heard with gaps";
  EXPECT_GT(ours_measured, kTakes / 2);
  EXPECT_EQ(theirs_dry, 0) << "pacat ran the server dry: the load starves a player so "
                              "buffered";
  // A take void for the graph is made again, and may then be heard whole: a
  // stream whose cycles the load makes the graph drop would pass on the takes
  // left. A hold of the machine's, which leaves the recorder late too, says
  // nothing of either stream.
  EXPECT_LE(ours_voids, theirs_voids) << "the graph dropped the sweep's cycles more than pacat's";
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
  // Not a wait for a server; the figure is the benchmark's.
  EXPECT_LT(run.seconds, expected::kAtOnceSeconds);
}

INSTANTIATE_TEST_SUITE_P(Each, NoServer,
                         ::testing::Values(Program{"music", MUSIC_BIN},
                                           Program{"sweep", SWEEP_BIN}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
