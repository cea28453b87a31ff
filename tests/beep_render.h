// Stands in for the tone output: renders every request with the same synth,
// at the rate the programs ask for, and writes it all to a WAV file at exit.
// A plain player can then play exactly the audio the program would stream.
#pragma once

namespace render {

// Names the WAV file that is written when the process ends.
inline constexpr const char* kWavVariable = "TONES_RENDER_WAV";

}  // namespace render
