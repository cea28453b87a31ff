// Holds a recording against the audio the synth renders of its score, sample
// for sample. Every way to the card here plays exactly the samples it is
// given, so whatever departs from them was lost, put in or changed on the
// way, and is known to the sample: an allowance for it can name its length,
// its place and its count.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "analysis.h"

namespace aligned {

// Where the recording departs from the rendering, between two stretches that
// follow it sample for sample. In samples of the recording's rate.
struct Event {
  std::size_t at = 0;     // the first sample of the recording that departs
  std::size_t heard = 0;  // samples of the recording in the event
  std::size_t loud = 0;   // of those, samples that are not silence
  // Samples of the rendering passed over: 0 where only silence was put in;
  // as many as were heard where they were heard changed (doubled, broken);
  // negative where some were played again.
  std::ptrdiff_t skipped = 0;
  std::size_t from = 0;  // the rendering's sample that the recording departs from
};

struct Alignment {
  bool found = false;     // the rendering heard at all
  std::size_t onset = 0;  // the recording's sample where it is first heard
  std::size_t start = 0;  // samples of the rendering's sound before that
  std::vector<Event> events;
  std::size_t end = 0;  // samples of the rendering's sound never heard at its end
  unsigned rate = 0;

  double ms(std::ptrdiff_t samples) const { return static_cast<double>(samples) * 1000 / rate; }
};

// `heard` against `rendered`, both at one rate.
Alignment align(const analysis::Recording& heard, const analysis::Recording& rendered);

// One event, as a line of a failure message says it.
std::string said(const Alignment& alignment, const Event& event);
// The alignment, its events one to a line, for a failure message.
std::string listed(const Alignment& alignment);

}  // namespace aligned
