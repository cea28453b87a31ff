// How a sound server shows each program, and what a user sets for one
// (its volume) staying that program's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <thread>

#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

struct Program {
  const char* path;
  const char* client;
  const char* stream;
  const char* role;
};

const Program kMusic{MUSIC_BIN, expected::kMusicClient, expected::kMusicStream,
                     expected::kMusicRole};
const Program kSweep{SWEEP_BIN, expected::kSweepClient, expected::kSweepStream,
                     expected::kSweepRole};

struct SinkInput {
  std::string index;  // as pactl takes it
  std::string listed;
};

// `pid`'s stream as the server lists it, once it has one; none after 10 s.
std::optional<SinkInput> sink_input_of(const sound::Server& server, pid_t pid) {
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(5ms)) {
    const std::string all = proc::run({"pactl", "list", "sink-inputs"}, server.env, 10s).out;
    for (std::size_t at = all.find("Sink Input #"); at != std::string::npos;) {
      const std::size_t next = all.find("Sink Input #", at + 1);
      const std::string one = all.substr(at, next - at);
      if (one.find(owner) != std::string::npos) {
        return SinkInput{one.substr(12, one.find('\n') - 12), one};
      }
      at = next;
    }
  }
  return std::nullopt;
}

// The volume a sink input plays at, as pactl lists it ("... / 100% / ...").
std::string volume_of(const SinkInput& input) {
  const std::size_t at = input.listed.find("Volume:");
  const std::size_t percent = input.listed.find('%', at);
  const std::size_t from = input.listed.rfind(' ', percent);
  return input.listed.substr(from + 1, percent - from);
}

class Clients : public ThroughBackend {
 protected:
  // Starts `program`, and hands back its stream as the server has set it
  // up: the program is held once its stream is there, which lives on, and
  // the server is given a second to restore what it keeps for it.
  SinkInput playing(const Program& program) { return playing({program.path}, program.client); }
  SinkInput playing(const std::vector<std::string>& argv, const std::string& client = "player") {
    running_ = std::make_unique<proc::Background>(argv, env(), dir_ / client);
    std::optional<SinkInput> input = sink_input_of(server(), running_->pid());
    if (input) {
      kill(running_->pid(), SIGSTOP);
      std::this_thread::sleep_for(1s);
      input = sink_input_of(server(), running_->pid());
    }
    if (!input) ADD_FAILURE() << client << " never reached the server";
    return input.value_or(SinkInput{});
  }
  void stop() { running_->stop(SIGKILL); }

  const proc::TempDir dir_;
  std::unique_ptr<proc::Background> running_;
};

TEST_P(Clients, EachProgramIsAClientOfItsOwnWithWhatItPlaysAndItsRole) {
  for (const Program& program : {kMusic, kSweep}) {
    SCOPED_TRACE(program.client);
    const SinkInput input = playing(program);
    stop();
    for (const std::string& shown : {std::string("application.name = \"") + program.client + "\"",
                                     std::string("media.name = \"") + program.stream + "\"",
                                     std::string("media.role = \"") + program.role + "\"",
                                     std::string("application.icon_name = \"")}) {
      EXPECT_NE(input.listed.find(shown), std::string::npos) << shown << " in:\n" << input.listed;
    }
  }
}

// The server keeps the volume a user set for the melody for the melody:
// the next melody plays at it, and neither the sweep nor another player in
// the melody's role does. PipeWire's session manager keys it by the role
// before anything else, as the README says: there another music player is
// only shown what it got.
TEST_P(Clients, TheMelodysVolumeStaysTheMelodys) {
  const bool daemon = GetParam().client_api == std::string("pulseaudio");
  if (daemon) {
    // As a desktop's daemon loads it.
    ASSERT_EQ(
        proc::run({"pactl", "load-module", "module-stream-restore"}, server().env, 10s).status, 0);
  }
  const SinkInput first = playing(kMusic);
  ASSERT_EQ(
      proc::run({"pactl", "set-sink-input-volume", first.index, "20%"}, server().env, 10s).status,
      0);
  // The server stores it a moment later.
  std::this_thread::sleep_for(2s);
  stop();
  const SinkInput again = playing(kMusic);
  stop();
  EXPECT_EQ(volume_of(again), "20%") << "the server does not keep the melody's volume:\n"
                                     << again.listed;
  const SinkInput sweep = playing(kSweep);
  stop();
  EXPECT_EQ(volume_of(sweep), "100%") << "the melody's volume reached the sweep:\n" << sweep.listed;
  // Another player of music: 5 s of silence, as paplay plays a file.
  const std::string silence = dir_ / "silence.wav";
  ASSERT_TRUE(analysis::write_wav(silence, {48000, std::vector<std::int16_t>(5 * 48000)}));
  const SinkInput player = playing({"paplay", "--property=media.role=music", silence});
  stop();
  if (daemon) {
    EXPECT_EQ(volume_of(player), "100%") << "the melody's volume reached another music player:\n"
                                         << player.listed;
  }
  std::printf("%s: another music player plays at %s\n", GetParam().name, volume_of(player).c_str());
}

// A sink the user named that is not there (PULSE_SINK, a client.conf
// of another machine's): the server's default plays the run.
TEST_P(Clients, ASinkNamedThatIsNotThereLeavesTheDefaultToPlay) {
  proc::Env env = this->env();
  env["PULSE_SINK"] = "nosuch";
  const sound::Take take = sound::record(server(), {SWEEP_BIN}, env);
  sound::expect_clean_exit(take.outcome);
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
}

INSTANTIATE_TEST_SUITE_P(Servers, Clients,
                         ::testing::Values(sound::backends()[0], sound::backends()[2]),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
