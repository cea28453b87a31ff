// The programs when the sound server fails them: each ends silently with
// status 0 and in bounded time, however the server goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "expected.h"
#include "sound_server.h"
#include "ways.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double patience_s() { return expected::kPatienceMs / 1000.0; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Faults : public ThroughBackend {
 protected:
  // Starts the melody and returns once the server has its stream.
  std::unique_ptr<proc::Background> start_melody() {
    auto music = std::make_unique<proc::Background>(std::vector<std::string>{MUSIC_BIN}, env(),
                                                    dir_ / "music");
    const auto give_up = Clock::now() + 10s;
    while (sound::client_api_of(server(), music->pid()) != GetParam().client_api) {
      if (Clock::now() > give_up) {
        ADD_FAILURE() << "the melody never reached the server as " << GetParam().client_api;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);  // well into the melody
    return music;
  }

  // Applies `fault` to the server mid-melody, and returns how long the
  // program then took to end.
  double seconds_to_exit_after(int fault) {
    const std::unique_ptr<proc::Background> music = start_melody();
    const Clock::time_point struck = Clock::now();
    own().signal(fault);
    const proc::Outcome outcome = music->wait(60s);
    const double seconds = seconds_since(struck);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out + outcome.err, "");
    std::printf("%s: exit %.3f s after signal %d\n", GetParam().name, seconds, fault);
    return seconds;
  }

  const proc::TempDir dir_;
};

// Looked for again for the output's 3 s of patience, then given up.
TEST_P(Faults, ServerKilledMidMelody) {
  const double seconds = seconds_to_exit_after(SIGKILL);
  EXPECT_GT(seconds, patience_s() - 0.5);
  EXPECT_LT(seconds, patience_s() + 0.5);
}

// Waited for the whole patience, as a stall it may yet come back from; on
// the daemon, the first lead may still wait for what its idle sink holds.
TEST_P(Faults, ServerFrozenMidMelody) {
  const double seconds = seconds_to_exit_after(SIGSTOP);
  EXPECT_GT(seconds, patience_s() - 0.5);
  EXPECT_LT(seconds, patience_s() + 2.0);
}

TEST_P(Faults, ServerGoneBeforeStart) {
  // Its sockets stay behind, as after a crash.
  own().kill_and_reap();
  const proc::Outcome outcome = proc::run({MUSIC_BIN}, env(), 60s);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
  // Were each request to wait for its own failure, this would take the
  // melody's 51 s or more; looking for the server, the patience.
  EXPECT_LT(outcome.seconds, expected::kAtOnceSeconds);
  std::printf("%s: run without a live server took %.3f s\n", GetParam().name, outcome.seconds);
}

// Ctrl-C ends the program where it is: no exit path of its own, and no
// stream left behind it. Both are asked before the process is reaped:
// once it is, the kernel has closed its sockets whatever it did.
TEST_P(Faults, InterruptEndsTheProgramAndItsSound) {
  const std::unique_ptr<proc::Background> music = start_melody();
  const pid_t pid = music->pid();
  kill(pid, SIGINT);
  const Clock::time_point interrupted = Clock::now();
  while (music->running() && seconds_since(interrupted) < 10) {
    std::this_thread::sleep_for(1ms);
  }
  const double ended = seconds_since(interrupted);
  // Killed by the signal, it ends at once; a program that went on to play
  // out what it had queued would take most of a lead.
  EXPECT_LT(ended * 1000, expected::kLeadMs / 2.0)
      << "the program ended " << ended << " s after the interrupt";
  // Its stream goes with its connection; the bound is the time it takes
  // to ask the server beside other tests.
  constexpr double kAskingSeconds = 1.0;
  while (sound::client_api_of(server(), pid) != "none" &&
         seconds_since(interrupted) - ended < kAskingSeconds) {
    std::this_thread::sleep_for(20ms);
  }
  const double gone = seconds_since(interrupted);
  EXPECT_EQ(sound::client_api_of(server(), pid), "none")
      << "the server still plays for the program " << gone << " s after the interrupt";
  const proc::Outcome outcome = music->wait(10s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.status, SIGINT);
  EXPECT_EQ(outcome.out + outcome.err, "");
  std::printf("%s: ended %.1f ms after the interrupt, its stream gone %.3f s after\n",
              GetParam().name, ended * 1000, gone);
}

INSTANTIATE_TEST_SUITE_P(Backends, Faults, ::testing::ValuesIn(sound::backends()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
