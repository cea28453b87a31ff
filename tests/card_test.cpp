// The programs on a sound card: a virtual machine's Intel HD Audio card,
// driven by the kernel's own driver, whose every sample the machine records.
// Each way a user reaches a card gets a boot of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "expected.h"
#include "process.h"
#include "sound_server.h"

namespace {

using namespace std::chrono_literals;

struct Way {
  const char* name;  // as tests/on-card takes it
  // What this way loses of the start of every stream, aplay's of the same
  // audio too (docs/testing.md).
  double start_ms = 0;
};

analysis::Tolerance through(const Way& way, analysis::Tolerance tolerance) {
  tolerance.start_ms = way.start_ms;
  return tolerance;
}

// dmix starts the card a few ms into the first stream it mixes.
constexpr Way kDmix{"dmix", 4};

struct Played {
  proc::Outcome outcome;  // of the command in the machine
  analysis::Recording recording;
};

// Runs `command` in the machine, reached `way`, and hands back the card's
// recording, one channel of it. The sound is the card's; wall times in the
// machine, which emulates its processor, are not.
Played on_card_once(const std::string& way, const std::string& command) {
  const proc::TempDir dir;
  const std::string out = dir / "out";
  std::ostringstream line;
  line << ON_CARD << " " << way << " " << PULSEAUDIO_DIR << " " << command;
  std::ofstream(dir / "cases") << line.str() << "\n";
  // The machine sees this one's root, but for its /tmp and home: the
  // project's tree, wherever it is, and the case's own folder stay.
  proc::Env env = proc::inherited_env();
  env["TONES_CARD_KEEP"] = std::string(PROJECT_DIR) + ":" + dir.path();
  const proc::Outcome machine =
      proc::run({WITH_SOUND_CARD, out, "--cases", dir / "cases"}, env, 600s);
  Played played;
  // An emulated machine whose kernel stalled as it booted (its timer lost)
  // never ran the command: it measured nothing.
  if (machine.err.find("the guest did not boot") != std::string::npos) {
    throw sound::IncompleteTake("the card's machine did not boot: " +
                                machine.err.substr(0, machine.err.find('\n')));
  }
  if (!machine.exited || machine.status != 0) {
    ADD_FAILURE() << "the machine failed (status " << machine.status << "): " << machine.err;
    return played;
  }
  played.outcome.exited = true;
  played.outcome.status = std::stoi(proc::slurp(out + "/1/status"));
  played.outcome.out = proc::slurp(out + "/1/out");
  played.outcome.err = proc::slurp(out + "/1/err");
  const std::string wav = out + "/1/card.wav";
  if (!std::filesystem::exists(wav)) return played;  // the card never ran
  const std::string mono = dir / "mono.wav";
  const proc::Outcome left =
      proc::run({"sox", wav, "-c", "1", mono, "remix", "1"}, proc::inherited_env(), 60s);
  EXPECT_EQ(left.status, 0) << left.err;
  played.recording = analysis::read_wav(mono);
  return played;
}

// Whether this machine has what boots the card's machine.
bool can_boot() {
  namespace fs = std::filesystem;
  bool kernel = false;
  for (const auto& entry : fs::directory_iterator("/boot")) {
    kernel = kernel || entry.path().filename().string().starts_with("vmlinuz-");
  }
  return kernel && fs::exists("/usr/bin/qemu-system-x86_64") && fs::exists("/bin/busybox");
}

// The same, made again while the machine did not boot, at most twice.
Played on_card(const std::string& way, const std::string& command) {
  return sound::made_again([&](int) { return on_card_once(way, command); });
}

class Card : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (can_boot()) return;
    if (proc::in_ci()) FAIL() << "nothing here boots the card's machine";
    GTEST_SKIP() << "nothing here boots the card's machine (scripts/install-deps test)";
  }
};

void expect_clean(const proc::Outcome& outcome) {
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST_P(Card, SweepIsOneUnbrokenStaircase) {
  const Played played = on_card(GetParam().name, SWEEP_BIN);
  expect_clean(played.outcome);
  const analysis::Report report =
      analysis::check(played.recording, expected::heard(expected::staircase()),
                      through(GetParam(), expected::kStaircaseTolerance));
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  std::printf("%s: sweep spans %.3f ms, worst step %.3f ms off\n", GetParam().name, report.span_ms,
              report.worst_duration_error_ms);
}

INSTANTIATE_TEST_SUITE_P(Ways, Card,
                         ::testing::Values(Way{"hw"}, Way{"plughw"}, kDmix, Way{"pipewire_alsa"},
                                           Way{"pulseaudio"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
