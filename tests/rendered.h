// What the programs' synth makes of a score: the sound a perfect server
// would let a test hear, for checks that need to know what is right.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis.h"
#include "square_synth.h"

namespace analysis {

// `tones` at 48 kHz as one unbroken stream, with 100 ms of silence on
// either side.
inline Recording rendered(const std::vector<Tone>& tones) {
  constexpr unsigned kRate = 48000;
  tone::SquareSynth synth(kRate);
  Recording recording{kRate, std::vector<std::int16_t>(kRate / 10)};
  for (const Tone& t : tones) {
    synth.set_frequency(static_cast<std::uint32_t>(t.frequency));
    const std::size_t frames = synth.frames_for(static_cast<std::uint32_t>(t.duration));
    const std::size_t at = recording.samples.size();
    recording.samples.resize(at + frames);
    synth.render(&recording.samples[at], frames);
  }
  synth.set_frequency(0);
  const std::size_t at = recording.samples.size();
  recording.samples.resize(at + kRate / 10);
  synth.render(&recording.samples[at], kRate / 10);
  return recording;
}

}  // namespace analysis
