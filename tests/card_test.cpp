// The programs on a sound card: a virtual machine's Intel HD Audio card,
// driven by the kernel's own driver, whose every sample the machine records.
// Each way a user reaches a card gets a boot of its own. Each take is held
// against the synth's rendering of its score, sample for sample, and against
// the score (tests/card_judge.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "card_judge.h"
#include "card_machine.h"
#include "expected.h"
#include "process.h"
#include "rendered.h"
#include "sound_server.h"
#include "take.h"
#include "void_take.h"

namespace {

using namespace std::chrono_literals;
using card::Way;

struct Played {
  proc::Outcome outcome;  // of the command in the machine
  analysis::Recording recording;
  std::string kept;  // a copy of the recording, beside the test
  card::Machine machine;
};

// What PipeWire in the machine logged of a cycle its graph went on without
// a node, or of its card run dry: as the graph below a take here says, the
// take measured nothing. Empty where it said neither.
std::string graph_missed(const std::string& folder) {
  std::istringstream log(proc::slurp(folder + "/logs/pipewire.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("client too slow") != std::string::npos ||
        line.find("XRun") != std::string::npos) {
      return line;
    }
  }
  return "";
}

// `command` as a case of `way`: a way's servers are given a second after
// the command to play what they hold.
std::string as_case(const Way& way, const std::string& command) {
  const std::string run =
      way.served ? "sh -c '" + command + "; status=$?; sleep 1; exit $status'" : command;
  return card::case_line(way.name, run);
}

// Runs each of `commands` in turn in one machine, reached `way`, and hands
// back the card's recording of each, one channel of it. The sound is the
// card's; wall times in the machine, which emulates its processor, are not.
// `names` name each recording kept beside the test.
std::vector<Played> on_card_once(const Way& way, const std::vector<std::string>& commands,
                                 const std::vector<std::string>& names, const proc::TempDir& dir,
                                 int take) {
  const std::string out = dir / ("out" + std::to_string(take));
  {
    std::ofstream cases(dir / "cases");
    for (const std::string& command : commands) cases << as_case(way, command) << "\n";
  }
  const proc::Outcome machine = card::boot(dir / "cases", out, dir.path(), 600s);
  // An emulated machine whose kernel stalled as it booted (its timer lost)
  // never ran the command: it measured nothing.
  if (machine.err.find("the guest did not boot") != std::string::npos) {
    throw sound::IncompleteTake("the card's machine did not boot: " +
                                machine.err.substr(0, machine.err.find('\n')));
  }
  std::vector<Played> all(commands.size());
  if (!machine.exited || machine.status != 0) {
    ADD_FAILURE() << "the machine failed (status " << machine.status << "): " << machine.err;
    return all;
  }
  std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string folder = out + "/" + std::to_string(i + 1);
    Played& played = all[i];
    played.outcome.exited = true;
    played.outcome.status = std::stoi(proc::slurp(folder + "/status"));
    played.outcome.out = proc::slurp(folder + "/out");
    played.outcome.err = proc::slurp(folder + "/err");
    played.machine.drops = proc::times_said(folder + "/machine", "hda_audio_overrun");
    if (const std::string missed = graph_missed(folder); !missed.empty()) {
      throw sound::IncompleteTake("the card's graph went on without a node, case " +
                                  std::to_string(i + 1) + ": " + missed);
    }
    const std::string wav = folder + "/card.wav";
    if (!std::filesystem::exists(wav)) continue;  // the card never ran
    const std::string mono = folder + "/mono.wav";
    EXPECT_TRUE(card::left_channel(wav, mono)) << "sox could not read " << wav;
    played.recording = analysis::read_wav(mono);
    // Kept where the test ran, for a take that fails to be looked at.
    played.kept = std::filesystem::current_path() / ("card-" + test + names[i] + ".wav");
    std::filesystem::copy_file(mono, played.kept,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return all;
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

// Skips, or fails in CI, where nothing boots the card's machine.
#define SKIP_UNLESS_A_CARD_BOOTS()                                                         \
  do {                                                                                     \
    if (!can_boot()) {                                                                     \
      if (proc::in_ci()) FAIL() << "nothing here boots the card's machine";                \
      GTEST_SKIP() << "nothing here boots the card's machine (scripts/install-deps test)"; \
    }                                                                                      \
  } while (false)

class Card : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { SKIP_UNLESS_A_CARD_BOOTS(); }
};

void expect_clean(const proc::Outcome& outcome) {
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
}

std::string listed(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  return all;
}

// Plays `command`, which makes `requests`, on the card `way`, and judges
// it. Where the way loses a stream's start, aplay of the same audio plays
// first in the same boot: the stream as ours starts it, from its first
// sample, as much of it as its start and dmix's first wrap need.
void expect_as_played(const Way& way, const std::string& command,
                      const std::vector<recorder::Request>& requests,
                      const analysis::Tolerance& tolerance) {
  const std::vector<analysis::Tone> tones = expected::heard(requests);
  const analysis::Recording rendered = analysis::rendered(tones);
  const proc::TempDir dir;
  std::vector<std::string> commands;
  std::vector<std::string> names;
  if (way.loses_start) {
    analysis::Recording stream = analysis::from(rendered, 100);
    stream.samples.resize(std::min<std::size_t>(stream.samples.size(), stream.rate * 3));
    ASSERT_TRUE(analysis::write_wav(dir / "stream.wav", stream));
    commands.push_back("aplay -q " + dir / "stream.wav");
    names.emplace_back("-aplay");
  }
  commands.push_back(command);
  names.emplace_back("");
  const std::vector<Played> played =
      sound::made_again([&](int take) { return on_card_once(way, commands, names, dir, take); });
  double peer_start_ms = 0;
  if (way.loses_start) {
    const aligned::Alignment peer = aligned::align(played.front().recording, rendered);
    EXPECT_TRUE(peer.found) << "aplay of the same audio was not heard";
    peer_start_ms = peer.ms(static_cast<std::ptrdiff_t>(peer.start));
    std::printf("%s: aplay of the same audio:%s\n", way.name, aligned::listed(peer).c_str());
  }
  const Played& ours = played.back();
  expect_clean(ours.outcome);
  const card::Verdict v =
      card::judge(ours.recording, rendered, way, tones, tolerance, peer_start_ms, ours.machine);
  EXPECT_TRUE(v.faults.empty()) << listed(v.faults) << aligned::listed(v.alignment)
                                << "\nheard: " << ours.kept;
  std::printf(
      "%s: %.3f ms of %.0f heard, worst tone %.3f ms off; %.3f ms of the start lost%s\n", way.name,
      v.report.span_ms, analysis::score_ms(tones), v.report.worst_duration_error_ms,
      v.alignment.ms(static_cast<std::ptrdiff_t>(v.alignment.start)), listed(v.excused).c_str());
}

TEST_P(Card, SweepIsOneUnbrokenStaircase) {
  expect_as_played(GetParam(), SWEEP_BIN, expected::staircase(), expected::kStaircaseTolerance);
}

INSTANTIATE_TEST_SUITE_P(Ways, Card,
                         ::testing::Values(card::kHw, card::kPlugHw, card::kDmix,
                                           card::kPipeWirePulse, card::kPipeWireAlsa,
                                           card::kPulseAudio),
                         [](const auto& test) { return std::string(test.param.name); });

using CardMelody = Card;

// The whole melody, 51 s, where a machine with no server plays (the card's
// own default) and where a desktop's server drives the card, through its
// ALSA plugin and through libpulse. The emulated card now and then drops
// its buffer, pacat's as ours, where QEMU's audio timer ran late: QEMU says
// so, and the loss is allowed in its shape.
TEST_P(CardMelody, IsHeardAsScored) {
  expect_as_played(GetParam(), MUSIC_BIN, expected::melody(), expected::kMelodyTolerance);
}

INSTANTIATE_TEST_SUITE_P(Ways, CardMelody,
                         ::testing::Values(card::kDmix, card::kPipeWireAlsa, card::kPipeWirePulse),
                         [](const auto& test) { return std::string(test.param.name); });

// Ctrl-Z mid-tone for half a second, then fg, three times, on the card's
// own device: the card plays out what it holds, then silence rather than
// what its ring held before, until its driver stops it at the next period;
// what the card records skips the time it stood. Then the tune carries on
// where it stopped. The tune stops in a tone of 6 s whose samples repeat
// only after a second, so that what each pause lost is known to the sample.
TEST(CardPause, OnTheDeviceItselfReplaysNothingOfTheRing) {
  SKIP_UNLESS_A_CARD_BOOTS();
  const std::vector<recorder::Request> tune{{523, 400}, {443, 6000}, {698, 400}};
  // Started, a process in the machine takes about a second to begin.
  constexpr int kPauses = 3;
  const proc::TempDir dir;
  const std::vector<std::string> commands{
      "sh -c '" + card::command_line(expected::making(TONE_REQUESTS, tune)) +
      " & p=$!; sleep 1.5; for i in $(seq " + std::to_string(kPauses) +
      "); do sleep 1; kill -STOP $p; sleep 0.5; kill -CONT $p; done; wait $p'"};
  const std::vector<Played> played = sound::made_again(
      [&](int take) { return on_card_once(card::kHw, commands, {""}, dir, take); });
  expect_clean(played[0].outcome);
  const std::vector<analysis::Tone> tones = expected::heard(tune);
  const card::Verdict v =
      card::judge_paused(played[0].recording, analysis::rendered(tones), tones,
                         expected::kMelodyTolerance, kPauses, played[0].machine);
  EXPECT_TRUE(v.faults.empty()) << listed(v.faults) << aligned::listed(v.alignment)
                                << "\nheard: " << played[0].kept;
  std::printf("hw, paused 500 ms %d times: the rest spans %.3f ms%s\n", kPauses, v.report.span_ms,
              listed(v.excused).c_str());
}

}  // namespace
