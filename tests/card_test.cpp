// The programs on a sound card: a virtual machine's Intel HD Audio card,
// driven by the kernel's own driver, whose every sample the machine records.
// Each way a user reaches a card gets a boot of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "card_machine.h"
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
  // A silence at most this long, within the first 150 ms of sound, that
  // the way's start leaves in pacat's takes too.
  double start_gap_ms = 0;
  // Where, in ms of the score, the way may play what its ring held mixed
  // into the stream, aplay's too: not judged.
  double unjudged_from_ms = 0;
  double unjudged_to_ms = 0;
  // A sound server plays for the program, and outlives it as a desktop's
  // does. The machine ends a case, and its servers with it, as the command
  // exits: on two cores that cut what PipeWire still held once it had
  // acknowledged the drain, 2-7 ms of the end of ours, and of pacat's with
  // the same buffering in 1 of 4 takes.
  bool served = false;
};

analysis::Tolerance through(const Way& way, analysis::Tolerance tolerance) {
  tolerance.start_ms = way.start_ms;
  return tolerance;
}

// dmix starts the card some ms into the first stream it mixes, the more
// the busier the machine: of a 400 ms tone, aplay lost up to 14.7 ms with
// eight machines at once. Where its ring first wraps, 340-430 ms into the
// stream, it may mix what the ring held with what comes, doubling samples
// or cancelling them for a few ms, aplay's too.
constexpr Way kDmix{"dmix", 15, 0, 300, 500};
// PipeWire's node on the emulated card now and then skips a graph cycle of
// 1024 frames as it starts: pacat's sweep too, in 1 of 24 takes with nine
// machines at once.
constexpr double kCycleMs = 1024 * 1000.0 / 48000;
constexpr Way kPipeWirePulse{
    .name = "pipewire_pulse", .start_gap_ms = kCycleMs + 0.5, .served = true};
constexpr Way kPipeWireAlsa{
    .name = "pipewire_alsa", .start_gap_ms = kCycleMs + 0.5, .served = true};
constexpr Way kPulseAudio{.name = "pulseaudio", .served = true};

// `recording`, with the silence that `way` may leave at its start cut out.
analysis::Recording without_start_gap(const analysis::Recording& recording, const Way& way,
                                      const std::vector<analysis::Tone>& tones) {
  if (way.start_gap_ms == 0) return recording;
  const double onset = analysis::check(recording, tones, {}).onset_ms;
  const std::vector<analysis::Span> gaps =
      analysis::unscored(analysis::silences(recording, 0.5), tones, 5);
  if (gaps.empty() || gaps[0].begin_ms - onset > 150 || gaps[0].length_ms > way.start_gap_ms)
    return recording;
  std::printf("%s: a silence of %.2f ms %.2f ms into the sound, as its start leaves\n", way.name,
              gaps[0].length_ms, gaps[0].begin_ms - onset);
  return analysis::without(recording, gaps[0]);
}

// The tones of `tones` from `from_ms` to `to_ms` of the score, cut there.
std::vector<analysis::Tone> between(const std::vector<analysis::Tone>& tones, double from_ms,
                                    double to_ms) {
  std::vector<analysis::Tone> part;
  double at = 0;
  for (const analysis::Tone& tone : tones) {
    const double begin = std::max(at, from_ms);
    const double end = std::min(at + tone.duration, to_ms);
    if (end > begin) part.push_back({tone.frequency, end - begin});
    at += tone.duration;
  }
  return part;
}

struct Played {
  proc::Outcome outcome;  // of the command in the machine
  analysis::Recording recording;
  std::string kept;  // a copy of the recording, beside the test
};

// Runs `command` in the machine, reached `way`, and hands back the card's
// recording, one channel of it. The sound is the card's; wall times in the
// machine, which emulates its processor, are not.
Played on_card_once(const std::string& way, const std::string& command) {
  const proc::TempDir dir;
  const std::string out = dir / "out";
  std::ofstream(dir / "cases") << card::case_line(way, command) << "\n";
  const proc::Outcome machine = card::boot(dir / "cases", out, dir.path(), 600s);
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
  EXPECT_TRUE(card::left_channel(wav, mono)) << "sox could not read " << wav;
  played.recording = analysis::read_wav(mono);
  // Kept where the test ran, for a take that fails to be looked at.
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  played.kept = std::filesystem::current_path() / ("card-" + name + ".wav");
  std::filesystem::copy_file(mono, played.kept, std::filesystem::copy_options::overwrite_existing);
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

// The same, made again while the machine did not boot, at most twice. A
// way's servers are given a second after the command to play what they
// hold.
Played on_card(const Way& way, const std::string& command) {
  const std::string run =
      way.served ? "sh -c '" + command + "; status=$?; sleep 1; exit $status'" : command;
  return sound::made_again([&](int) { return on_card_once(way.name, run); });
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

// Judges what `played` heard `way` against `tones`. Where the way leaves a
// stretch unjudged, the recording is judged on either side of it, each part
// from where the score puts it after the first sound, less what the way
// lost of the start.
analysis::Report judge(const Played& played, const Way& way,
                       const std::vector<analysis::Tone>& tones, analysis::Tolerance tolerance) {
  tolerance = through(way, tolerance);
  const analysis::Recording heard = without_start_gap(played.recording, way, tones);
  const analysis::Report whole = analysis::check(heard, tones, tolerance);
  if (way.unjudged_to_ms == 0 || whole.onset_ms < 0) return whole;
  const double lost = std::clamp(analysis::score_ms(tones) - whole.span_ms, 0.0, way.start_ms);
  const double from = whole.onset_ms - lost;
  analysis::Recording before = heard;
  before.samples.resize(
      std::min(before.samples.size(),
               static_cast<std::size_t>((from + way.unjudged_from_ms) * before.rate / 1000)));
  // The cut is placed by the whole take's span, known to within the total's
  // tolerance: that much of the part before it may be missing.
  analysis::Tolerance cut = tolerance;
  cut.cut_ms += tolerance.total_ms;
  analysis::Report report = analysis::check(before, between(tones, 0, way.unjudged_from_ms), cut);
  // Placed where the score puts it, the second part has its start whole.
  analysis::Tolerance placed = tolerance;
  placed.start_ms = 0;
  const analysis::Report after =
      analysis::check(analysis::from(heard, from + way.unjudged_to_ms),
                      between(tones, way.unjudged_to_ms, analysis::score_ms(tones)), placed);
  report.faults.insert(report.faults.end(), after.faults.begin(), after.faults.end());
  report.span_ms += after.span_ms;
  report.worst_duration_error_ms =
      std::max(report.worst_duration_error_ms, after.worst_duration_error_ms);
  return report;
}

void expect_clean(const proc::Outcome& outcome) {
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST_P(Card, SweepIsOneUnbrokenStaircase) {
  const Played played = on_card(GetParam(), SWEEP_BIN);
  expect_clean(played.outcome);
  const analysis::Report report = judge(played, GetParam(), expected::heard(expected::staircase()),
                                        expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report) << "\nheard: " << played.kept;
  std::printf("%s: sweep spans %.3f ms, worst step %.3f ms off\n", GetParam().name, report.span_ms,
              report.worst_duration_error_ms);
}

INSTANTIATE_TEST_SUITE_P(Ways, Card,
                         ::testing::Values(Way{"hw"}, Way{"plughw"}, kDmix, kPipeWirePulse,
                                           kPipeWireAlsa, kPulseAudio),
                         [](const auto& test) { return std::string(test.param.name); });

using CardMelody = Card;

// Judges the melody, or its features, heard `way`.
void expect_as_scored(const Way& way, const std::string& command,
                      const std::vector<recorder::Request>& score) {
  const Played played = on_card(way, command);
  expect_clean(played.outcome);
  const std::vector<analysis::Tone> tones = expected::heard(score);
  const analysis::Report report = judge(played, way, tones, expected::kMelodyTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report) << "\nheard: " << played.kept;
  std::printf("%s: %.3f ms of %.0f heard, worst tone %.3f ms off\n", way.name, report.span_ms,
              analysis::score_ms(tones), report.worst_duration_error_ms);
}

// The whole melody, 51 s, where a machine with no server plays (the card's
// own default) and where a desktop's server drives the card.
TEST_P(CardMelody, IsHeardAsScored) { expect_as_scored(GetParam(), MUSIC_BIN, expected::melody()); }

INSTANTIATE_TEST_SUITE_P(Ways, CardMelody, ::testing::Values(kDmix, kPipeWireAlsa),
                         [](const auto& test) { return std::string(test.param.name); });

// Through libpulse, the melody's features. In one run of all the tests at
// once, PipeWire's node on the emulated card skipped two graph cycles, 45 s
// into the whole melody, with no silence in their place: the card's
// node, not the stream, which PipeWire fills with silence where it runs dry.
using CardFeatures = Card;

TEST_P(CardFeatures, AreHeardAsScored) {
  expect_as_scored(GetParam(),
                   card::command_line(expected::making(TONE_REQUESTS, expected::short_melody())),
                   expected::short_melody());
}

INSTANTIATE_TEST_SUITE_P(Ways, CardFeatures, ::testing::Values(kPipeWirePulse),
                         [](const auto& test) { return std::string(test.param.name); });

// Ctrl-Z mid-tone for half a second, then fg, three times, on the card's
// own device: the card plays out what it holds, then silence rather than
// what its ring held before, until its driver stops it at the next period;
// what the card records skips the time it stood. Then the tune carries on
// where it stopped. Stale samples played again would lengthen the tone,
// where the period ends later than what the card fetched ahead, which is
// lost as it stops: aplay, stopped so, lost 17.0 to 26.7 ms at the pause
// in 8 of 8. The tune stops in a tone of 6 s, whose pitch such a cut does
// not move.
TEST(CardPause, OnTheDeviceItselfReplaysNothingOfTheRing) {
  SKIP_UNLESS_A_CARD_BOOTS();
  const std::vector<recorder::Request> tune{{523, 400}, {440, 6000}, {698, 400}};
  // Started, a process in the machine takes about a second to begin.
  constexpr int kPauses = 3;
  const Played played = on_card(
      Way{"hw"}, "sh -c '" + card::command_line(expected::making(TONE_REQUESTS, tune)) +
                     " & p=$!; sleep 1.5; for i in $(seq " + std::to_string(kPauses) +
                     "); do sleep 1; kill -STOP $p; sleep 0.5; kill -CONT $p; done; wait $p'");
  expect_clean(played.outcome);
  const std::vector<analysis::Tone> tones = expected::heard(tune);
  // Any silence at all: the card stops a moment after its ring ran out.
  const std::vector<analysis::Span> extra =
      analysis::unscored(analysis::silences(played.recording, 0.5), tones, 5);
  ASSERT_LE(extra.size(), std::size_t{kPauses})
      << "heard more silences than pauses; heard: " << played.kept;
  // A silence of less than half a ms lies within a tone's tolerance. Cut
  // out from the last, the others stay where they were heard.
  analysis::Recording joined = played.recording;
  std::ostringstream silences;
  for (auto span = extra.rbegin(); span != extra.rend(); ++span) {
    EXPECT_LE(span->length_ms, 500 + expected::kLeadMs);
    joined = analysis::without(joined, *span);
    silences << " " << span->length_ms;
  }
  analysis::Tolerance tolerance = expected::kMelodyTolerance;
  tolerance.cut_ms = 27 * kPauses;
  const analysis::Report report = analysis::check(joined, tones, tolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report) << "\nheard: " << played.kept;
  std::printf("hw, paused 500 ms 3 times: silences of ms:%s; the rest spans %.3f ms\n",
              silences.str().c_str(), report.span_ms);
}

}  // namespace
