#include "card_judge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace card {
namespace {

// Beyond what aplay of the same audio lost of its start in the same boot.
constexpr double kPeerStartSlackMs = 1;
// How far an event may lie off where its shape puts it, at each end: the
// first and last samples that differ may happen to be the rendering's own.
constexpr double kPlaceSlackMs = 0.5;
// A skipped cycle: its length, to within this; its place, to within two
// samples; and how far into the sound.
constexpr double kCycleSlackMs = 0.5;
constexpr std::size_t kCycleEdgeSamples = 2;
constexpr double kCycleWithinMs = 150;
// A period of the card's own device, as docs/output.md gives it; what aplay
// lost at a pause; stale sound that fails, in samples that differ from the
// rendering: of 5 ms played again, the last that happen to be the tone's own
// level where it goes on are not told apart, up to half its period.
constexpr double kPeriodMs = 80;
constexpr double kPauseLostMs = 27;
constexpr double kStaleMs = 4;

std::string format(const char* fmt, double a, double b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// dmix mixes what it lost of a stream's start into its ring, where the card
// had already fetched it: it is heard a pass later, added to the stream,
// where the ring first wraps, for as long as the start lost.
bool at_ring_wrap(const aligned::Alignment& a, const aligned::Event& e) {
  const auto slack = static_cast<std::size_t>(kPlaceSlackMs * a.rate / 1000);
  const std::size_t from = a.onset - a.start + kRingFrames;
  return e.skipped == static_cast<std::ptrdiff_t>(e.heard) && e.at + slack >= from &&
         e.at + e.heard <= from + a.start + slack;
}

bool a_skipped_cycle(const aligned::Alignment& a, const aligned::Event& e) {
  const std::size_t edge = e.at % kCycleFrames;
  return e.loud == 0 && std::abs(e.skipped) <= 2 &&
         std::abs(a.ms(static_cast<std::ptrdiff_t>(e.heard)) -
                  a.ms(static_cast<std::ptrdiff_t>(kCycleFrames))) <= kCycleSlackMs &&
         (edge <= kCycleEdgeSamples || kCycleFrames - edge <= kCycleEdgeSamples) &&
         a.ms(static_cast<std::ptrdiff_t>(e.at - a.onset)) <= kCycleWithinMs;
}

// A loss of exactly the buffer QEMU drops, with nothing heard in its place,
// while the machine has traced a drop it has not yet spent: excused, and
// judged against the score as if played.
bool excused_as_dropped(Verdict& v, analysis::Recording& judged,
                        const analysis::Recording& rendered, const aligned::Event& e,
                        Machine& machine) {
  if (machine.drops == 0 || e.heard > 2 ||
      std::abs(e.skipped - static_cast<std::ptrdiff_t>(kDroppedFrames)) > 2) {
    return false;
  }
  --machine.drops;
  auto at = judged.samples.begin() + static_cast<std::ptrdiff_t>(e.at);
  at = judged.samples.erase(at, at + static_cast<std::ptrdiff_t>(e.heard));
  const auto from = rendered.samples.begin() + static_cast<std::ptrdiff_t>(e.from);
  judged.samples.insert(at, from, from + e.skipped);
  v.excused.push_back("dropped by the emulated card, as QEMU traced, " +
                      aligned::said(v.alignment, e));
  return true;
}

// The rendering's own samples where an event changed them in their place.
void restore(analysis::Recording& heard, const analysis::Recording& rendered,
             const aligned::Event& e) {
  std::copy_n(rendered.samples.begin() + static_cast<std::ptrdiff_t>(e.from), e.heard,
              heard.samples.begin() + static_cast<std::ptrdiff_t>(e.at));
}

analysis::Span span_of(const aligned::Alignment& a, const aligned::Event& e) {
  return {a.ms(static_cast<std::ptrdiff_t>(e.at)), a.ms(static_cast<std::ptrdiff_t>(e.heard))};
}

// Starts a verdict: the alignment, its start within `start_ms`, its end whole.
Verdict aligned_within(const analysis::Recording& heard, const analysis::Recording& rendered,
                       double start_ms) {
  Verdict v;
  v.alignment = aligned::align(heard, rendered);
  const aligned::Alignment& a = v.alignment;
  if (!a.found) {
    v.faults.push_back("nothing of what was played is heard");
    return v;
  }
  const double start = a.ms(static_cast<std::ptrdiff_t>(a.start));
  if (start > start_ms) {
    v.faults.push_back(format("its first %.3f ms lost, where %.3f ms may be", start, start_ms));
  }
  if (a.end > 0) {
    v.faults.push_back(
        format("its last %.3f ms never heard", a.ms(static_cast<std::ptrdiff_t>(a.end))));
  }
  return v;
}

void check_score(Verdict& v, const analysis::Recording& judged,
                 std::span<const analysis::Tone> tones, analysis::Tolerance tolerance) {
  // Measured, and bounded above, the start's loss is the first tone's.
  tolerance.start_ms = v.alignment.ms(static_cast<std::ptrdiff_t>(v.alignment.start));
  v.report = analysis::check(judged, tones, tolerance);
  v.faults.insert(v.faults.end(), v.report.faults.begin(), v.report.faults.end());
}

}  // namespace

Verdict judge(const analysis::Recording& heard, const analysis::Recording& rendered, const Way& way,
              std::span<const analysis::Tone> tones, analysis::Tolerance tolerance,
              double peer_start_ms, Machine machine) {
  Verdict v =
      aligned_within(heard, rendered, way.loses_start ? peer_start_ms + kPeerStartSlackMs : 0);
  const aligned::Alignment& a = v.alignment;
  if (!a.found) return v;
  // From the last, so that a cut leaves the events before it in place.
  analysis::Recording judged = heard;
  bool wrapped = false;
  bool skipped = false;
  for (auto e = a.events.rbegin(); e != a.events.rend(); ++e) {
    if (excused_as_dropped(v, judged, rendered, *e, machine)) continue;
    if (way.wraps_ring && !wrapped && at_ring_wrap(a, *e)) {
      wrapped = true;
      restore(judged, rendered, *e);
      v.excused.push_back("where the ring first wraps, " + aligned::said(a, *e));
    } else if (way.skips_cycle && !skipped && a_skipped_cycle(a, *e)) {
      skipped = true;
      judged = analysis::without(judged, span_of(a, *e));
      v.excused.push_back("a cycle skipped as the node starts, " + aligned::said(a, *e));
    } else {
      v.faults.push_back("not as played " + aligned::said(a, *e));
    }
  }
  check_score(v, judged, tones, tolerance);
  return v;
}

Verdict judge_paused(const analysis::Recording& heard, const analysis::Recording& rendered,
                     std::span<const analysis::Tone> tones, analysis::Tolerance tolerance,
                     std::size_t pauses, Machine machine) {
  Verdict v = aligned_within(heard, rendered, 0);
  const aligned::Alignment& a = v.alignment;
  if (!a.found) return v;
  analysis::Recording judged = heard;
  tolerance.cut_ms = 0;
  std::size_t paused = 0;
  for (auto e = a.events.rbegin(); e != a.events.rend(); ++e) {
    if (excused_as_dropped(v, judged, rendered, *e, machine)) continue;
    ++paused;
    const double silence = a.ms(static_cast<std::ptrdiff_t>(e->heard - e->loud));
    const double stale =
        a.ms(static_cast<std::ptrdiff_t>(e->loud) + std::max<std::ptrdiff_t>(0, -e->skipped));
    const double lost = a.ms(std::max<std::ptrdiff_t>(0, e->skipped));
    const std::string said = aligned::said(a, *e);
    if (silence >= kPeriodMs)
      v.faults.push_back(format("%.3f ms of silence at a pause, ", silence) + said);
    if (stale >= kStaleMs)
      v.faults.push_back(format("%.3f ms of stale sound at a pause, ", stale) + said);
    if (lost > kPauseLostMs) v.faults.push_back(format("%.3f ms lost at a pause, ", lost) + said);
    v.excused.push_back("a pause, " + said);
    judged = analysis::without(judged, span_of(a, *e));
    tolerance.cut_ms += lost;
  }
  if (paused > pauses) {
    v.faults.push_back(format("heard %.0f departures from what was played for %.0f pauses",
                              static_cast<double>(paused), static_cast<double>(pauses)));
  }
  check_score(v, judged, tones, tolerance);
  return v;
}

}  // namespace card
