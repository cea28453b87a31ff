// What each way to the card is allowed, with faults planted just inside and
// just outside each allowance, in a take made from the rendering itself as
// the card records it.
#include "card_judge.h"

#include <gtest/gtest.h>

#include <functional>

#include "expected.h"
#include "rendered.h"

namespace {

using Samples = std::vector<std::int16_t>;

// Milliseconds to samples at a fixed 48 kHz, whatever rate a recording carries. The cast drops the
// fraction: ms(2.4) is 115 samples (from 115.2) and ms(0.6) is 28 (from 28.8).
constexpr std::size_t ms(double milliseconds) {
  return static_cast<std::size_t>(milliseconds * 48);
}
std::ptrdiff_t at(std::size_t samples) { return static_cast<std::ptrdiff_t>(samples); }

// The rendering as a card records it: from the card's start, the stream
// begins at a cycle's edge, 4096 frames in, less what the way lost of it.
constexpr std::size_t kBegins = 4096;
constexpr std::size_t kRenderedOnset = 4800;  // rendered()'s silence before

// Sample kBegins of the result is the rendering's sample 4800 + start_lost, so a lost start is cut
// from the sound itself and the rest moves earlier by as much. start_lost must not reach past the
// rendering's end.
Samples as_recorded(const analysis::Recording& rendered, std::size_t start_lost = 0) {
  Samples x(kBegins, 0);
  x.insert(x.end(), rendered.samples.begin() + at(kRenderedOnset + start_lost),
           rendered.samples.end());
  return x;
}

// Where `score_ms` of the score is heard, where nothing of the start was lost.
constexpr std::size_t heard_at(double score_ms) { return kBegins + ms(score_ms); }

// Overwrites in place, so later sound keeps its position; put_silence() inserts instead and moves
// what follows later.
void silence(Samples& x, std::size_t from, std::size_t length) {
  std::fill_n(x.begin() + at(from), length, 0);
}
// Samples must stay below 16384: twice that is 32768, which no longer fits in 16 bits.
void doubled(Samples& x, std::size_t from, std::size_t length) {
  for (std::size_t i = from; i < from + length; ++i) x[i] = static_cast<std::int16_t>(2 * x[i]);
}
void lose(Samples& x, std::size_t from, std::size_t length) {
  x.erase(x.begin() + at(from), x.begin() + at(from + length));
}
void put_silence(Samples& x, std::size_t from, std::size_t length) {
  x.insert(x.begin() + at(from), length, 0);
}

struct Case {
  const char* name;
  card::Way way;
  std::function<Samples(const analysis::Recording&)> take;
  double peer_start_ms;
  bool passes;
  card::Machine machine = {};  // what QEMU traced
};

// Renders the tones once and holds each case's own take against that. Only whether there are
// faults is compared, not which, so a case meant to fail needs to differ from an allowed one in
// just the point it tests.
void expect_verdicts(const std::vector<Case>& cases, const std::vector<analysis::Tone>& tones,
                     analysis::Tolerance tolerance) {
  const analysis::Recording rendered = analysis::rendered(tones);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.way.name) + ": " + c.name);
    const analysis::Recording heard{rendered.rate, c.take(rendered)};
    const card::Verdict v =
        card::judge(heard, rendered, c.way, tones, tolerance, c.peer_start_ms, c.machine);
    std::string faults;
    for (const std::string& f : v.faults) faults += "\n  " + f;
    EXPECT_EQ(v.faults.empty(), c.passes) << faults << aligned::listed(v.alignment);
  }
}

TEST(CardJudge, AllowsTheSweepOnlyWhatEachWayDoesToEveryPlayer) {
  // The returned function keeps copies of `plant` and `start_lost`, since it runs after with() has
  // returned. The plants below hold references to `wrap` and `edge`, which last until the test
  // ends.
  const auto with = [](std::function<void(Samples&)> plant, std::size_t start_lost = 0) {
    return [plant, start_lost](const analysis::Recording& r) {
      Samples x = as_recorded(r, start_lost);
      plant(x);
      return x;
    };
  };
  const auto as_played = [](Samples&) {};
  // Where dmix's ring first wraps, 16384 frames after the stream's first
  // frame, which a start lost of 2.4 ms puts that much before the first sound.
  const std::size_t wrap = kBegins - ms(2.4) + card::kRingFrames;
  const std::size_t edge = kBegins + 2 * card::kCycleFrames;  // 42.7 ms into the sound
  // Many cases sit in pairs about a limit. With aplay's loss at 1.5 ms, 115 samples lost (2.40 ms)
  // pass and 124 (2.58 ms) fail. A doubling may outlast the 115 samples lost by 24 (139 in all,
  // 0.5 ms more) but not by 29 (144, 0.6 ms more).
  const std::vector<Case> cases{
      {"as played", card::kHw, with(as_played), 0, true},
      {"its first sound's sample lost", card::kHw, with(as_played, 2), 0, false},
      {"as played", card::kPulseAudio, with(as_played), 0, true},
      {"a cycle of silence at a cycle's edge", card::kPulseAudio,
       with([&](Samples& x) { put_silence(x, edge, card::kCycleFrames); }), 0, false},
      {"2.4 ms of the start lost, aplay's 1.5", card::kDmix, with(as_played, ms(2.4)), 1.5, true},
      {"2.6 ms of the start lost, aplay's 1.5", card::kDmix, with(as_played, ms(2.6)), 1.5, false},
      {"what it lost of its start doubled where the ring wraps", card::kDmix,
       with([&](Samples& x) { doubled(x, wrap, ms(2.4)); }, ms(2.4)), 1.5, true},
      {"the same, 0.5 ms more", card::kDmix,
       with([&](Samples& x) { doubled(x, wrap, ms(2.9)); }, ms(2.4)), 1.5, true},
      {"the same, 0.6 ms more", card::kDmix,
       with([&](Samples& x) { doubled(x, wrap, ms(3)); }, ms(2.4)), 1.5, false},
      {"the same, a ms later", card::kDmix,
       with([&](Samples& x) { doubled(x, wrap + ms(1), ms(2.4)); }, ms(2.4)), 1.5, false},
      {"the same, 0.6 ms sooner", card::kDmix,
       with([&](Samples& x) { doubled(x, wrap - ms(0.6), ms(2.4)); }, ms(2.4)), 1.5, false},
      {"doubled there with nothing of the start lost", card::kDmix,
       with([&](Samples& x) { doubled(x, wrap + ms(2.4), ms(1)); }), 0, false},
      {"doubled there, and again 10 ms on", card::kDmix,
       with(
           [&](Samples& x) {
             // The second patch starts 528 samples after the first, which lasts 48, so 480 (10 ms)
             // lie between. Together they are still shorter than the 2.4 ms lost, so their length
             // is not the fault.
             doubled(x, wrap, ms(1));
             doubled(x, wrap + ms(11), ms(1));
           },
           ms(2.4)),
       1.5, false},
      {"what it lost of its start doubled where the ring wraps", card::kHw,
       with([&](Samples& x) { doubled(x, wrap, ms(2.4)); }, ms(2.4)), 1.5, false},
      {"a step silent at 360 ms", card::kDmix,
       with([&](Samples& x) { silence(x, heard_at(360), ms(10)); }), 0, false},
      {"10 ms lost at 350 ms", card::kDmix,
       with([&](Samples& x) { lose(x, heard_at(350), ms(10)); }), 0, false},
      {"a cycle of silence at a cycle's edge", card::kPipeWireAlsa,
       with([&](Samples& x) { put_silence(x, edge, card::kCycleFrames); }), 0, true},
      {"the same, 0.5 ms longer", card::kPipeWireAlsa,
       with([&](Samples& x) { put_silence(x, edge, card::kCycleFrames + ms(0.5)); }), 0, true},
      {"the same, 0.6 ms longer", card::kPipeWireAlsa,
       with([&](Samples& x) { put_silence(x, edge, card::kCycleFrames + ms(0.6)); }), 0, false},
      {"20 ms of silence at 50 ms", card::kPipeWireAlsa,
       with([&](Samples& x) { put_silence(x, heard_at(50), ms(20)); }), 0, false},
      {"a cycle of silence off a cycle's edge", card::kPipeWirePulse,
       with([&](Samples& x) { put_silence(x, edge + 100, card::kCycleFrames); }), 0, false},
      {"a cycle of silence 170 ms in", card::kPipeWirePulse, with([&](Samples& x) {
         // Eight whole cycles in, so still at an edge: what is tested is how late the silence
         // comes.
         put_silence(x, kBegins + 8 * card::kCycleFrames, card::kCycleFrames);
       }),
       0, false},
      {"a cycle lost in its silence", card::kPipeWirePulse,
       with([&](Samples& x) { silence(x, edge, card::kCycleFrames); }), 0, false},
      {"two cycles of silence", card::kPipeWirePulse, with([&](Samples& x) {
         // The later one goes in first, which leaves a cycle of sound between the two silences.
         // The other way round, the second would be inserted right where the first ends, making
         // one silence of two cycles.
         put_silence(x, edge + card::kCycleFrames, card::kCycleFrames);
         put_silence(x, edge, card::kCycleFrames);
       }),
       0, false},
      {"the card's buffer dropped, as QEMU traced",
       card::kDmix,
       with([&](Samples& x) { lose(x, heard_at(400), card::kDroppedFrames); }),
       0,
       true,
       {1}},
      {"the same, not traced", card::kDmix,
       with([&](Samples& x) { lose(x, heard_at(400), card::kDroppedFrames); }), 0, false},
      {"a frame more lost, traced",
       card::kDmix,
       with([&](Samples& x) { lose(x, heard_at(400), card::kDroppedFrames + 3); }),
       0,
       false,
       {1}},
      {"twice, traced once",
       card::kPipeWirePulse,
       with([&](Samples& x) {
         // From the later to the earlier, since losing samples at 200 ms first would move the
         // sound of 500 ms away from heard_at(500).
         lose(x, heard_at(500), card::kDroppedFrames);
         lose(x, heard_at(200), card::kDroppedFrames);
       }),
       0,
       false,
       {1}},
      {"the last 2 ms lost", card::kPipeWirePulse,
       with([&](Samples& x) { silence(x, heard_at(698), ms(2)); }), 0, false},
  };
  expect_verdicts(cases, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
}

TEST(CardJudge, AllowsTheMelodyOnDmixNoMoreOfItsStartThanAplayLost) {
  const auto lost = [](std::size_t start_lost) {
    return [start_lost](const analysis::Recording& r) { return as_recorded(r, start_lost); };
  };
  // 1.9 ms is 91 samples, 0.9 ms more than aplay lost, and passes; 12 ms is 11 ms more and does
  // not.
  expect_verdicts({{"1.9 ms of the start lost, aplay's 1", card::kDmix, lost(ms(1.9)), 1, true},
                   {"12 ms of the start lost, aplay's 1", card::kDmix, lost(ms(12)), 1, false}},
                  expected::heard(expected::melody()), expected::kMelodyTolerance);
}

// A tune stopped three times within its long tone, each pause heard as
// `silence_ms` in place of `lost_ms` of the tone, less `stale_ms` played again.
struct Pause {
  double silence_ms;
  double lost_ms;
  // Each pause changes the take's length by silence_ms - lost_ms + stale_ms: {35, 20, 3} makes it
  // 18 ms longer.
  double stale_ms = 0;
};

Samples paused(const analysis::Recording& rendered, const std::vector<Pause>& pauses) {
  Samples x = as_recorded(rendered);
  double at_ms = 3500;  // from the last, within the tone from 400 to 6400 ms
  // Going backwards keeps heard_at() true for the pauses still to be made, as each edit moves only
  // what follows it. Three pauses fall at 1500, 2500 and 3500 ms; a fourth falls at 500, still
  // within the tone, but a fifth would come before the start.
  for (auto p = pauses.rbegin(); p != pauses.rend(); ++p, at_ms -= 1000) {
    const std::size_t from = heard_at(at_ms);
    // Copied out before the edits, because a vector cannot be given a range of itself to insert.
    const Samples again(x.begin() + at(from - ms(p->stale_ms)), x.begin() + at(from));
    lose(x, from, ms(p->lost_ms));
    put_silence(x, from, ms(p->silence_ms));
    // Heard in order: the tone up to `from`, the silence, the last stale_ms before `from` again,
    // then the tone from lost_ms further on.
    x.insert(x.begin() + at(from + ms(p->silence_ms)), again.begin(), again.end());
  }
  return x;
}

TEST(CardJudge, AllowsEachPauseOnTheDeviceLessThanAPeriodAndWhatTheCardFetched) {
  const std::vector<analysis::Tone> tones{{523, 400}, {443, 6000}, {698, 400}};
  const analysis::Recording rendered = analysis::rendered(tones);
  struct Paused {
    const char* name;
    std::vector<Pause> pauses;
    bool end_lost;
    bool passes;
  };
  // The limits lie between 27 and 28 ms lost, 79 and 400 ms of silence, and 3 and 5 ms played
  // again. One pause beyond its limit fails the take even where the others are within theirs.
  const std::vector<Paused> cases{
      {"as aplay's", {{35, 20}, {35, 20}, {35, 20}}, false, true},
      {"27 ms lost at each", {{35, 27}, {35, 27}, {35, 27}}, false, true},
      {"28 ms lost at one", {{35, 20}, {35, 28}, {35, 20}}, false, false},
      {"79 ms of silence", {{35, 20}, {79, 20}, {35, 20}}, false, true},
      {"400 ms of silence", {{35, 20}, {400, 20}, {35, 20}}, false, false},
      {"3 ms played again", {{35, 20, 3}, {35, 20}, {35, 20}}, false, true},
      {"5 ms played again", {{35, 20, 5}, {35, 20}, {35, 20}}, false, false},
      {"the end's last 20 ms lost", {{35, 20}, {35, 20}, {35, 20}}, true, false},
      {"a fourth pause", {{35, 20}, {35, 20}, {35, 20}, {35, 20}}, false, false},
  };
  for (const Paused& c : cases) {
    SCOPED_TRACE(c.name);
    Samples x = paused(rendered, c.pauses);
    // The first 100 ms cut are the silence the rendering ends with; only the other 20 ms come off
    // the last tone.
    if (c.end_lost) x.resize(x.size() - ms(100 + 20));
    const card::Verdict v =
        card::judge_paused({rendered.rate, x}, rendered, tones, expected::kMelodyTolerance, 3);
    std::string faults;
    for (const std::string& f : v.faults) faults += "\n  " + f;
    EXPECT_EQ(v.faults.empty(), c.passes) << faults << aligned::listed(v.alignment);
  }
}

}  // namespace
