// Holds a recording of the programs' sound against the requests they made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace analysis {

struct Tone {
  double frequency;  // Hz; 0 is silence
  double duration;   // ms
};

struct Recording {
  unsigned rate = 0;
  std::vector<std::int16_t> samples;
};

// Reads a 16-bit mono WAV file, trusting the data to run to the end of the
// file, since a recorder that is stopped may leave its header unfinished.
Recording read_wav(const std::string& path);
// Writes `recording` as a 16-bit mono WAV file; false where it could not.
bool write_wav(const std::string& path, const Recording& recording);

struct Tolerance {
  double duration_ms = 1.0;  // per tone, plus 0.25 ms at a pitch change
  double pitch = 0.001;      // relative
  double total_ms = 2.0;     // first onset to last offset
  // Of the first tone, that may be missing where the device itself loses
  // the start of every stream, a plain player's too.
  double start_ms = 0.0;
  // Of the tones anywhere, that may be missing in all, where a device that
  // stopped mid-tone loses what it had fetched ahead (a card at its
  // underrun, a plain player's too).
  double cut_ms = 0.0;
};

struct Report {
  std::vector<std::string> faults;
  double level = 0;      // peak of the plateau, as a fraction of full scale
  double onset_ms = -1;  // first sound, from the start of the recording
  double span_ms = 0;    // first onset to last offset
  double worst_duration_error_ms = 0;
  double worst_pitch_error = 0;  // relative
};

// The level of the square's flat tops in `x`: the median of its loud half.
double plateau(const std::vector<std::int16_t>& x);

// Compares `recording` with `tones` played back to back from its first sound.
// Neighbouring tones of one pitch merge, as they do in the sound.
Report check(const Recording& recording, std::span<const Tone> tones, const Tolerance& tolerance);

// The report's faults, one to a line, for a failure message.
std::string listed(const Report& report);

// A stretch of the recording, in ms from its start.
struct Span {
  double begin_ms;
  double length_ms;
};

// The silences between sounds of the recording at least `at_least_ms` long,
// in order: from where one sound stops to where the next starts.
std::vector<Span> silences(const Recording& recording, double at_least_ms);

// The silences in `heard` that `tones` do not score: any that is not, in
// order, a rest of the score to within `tolerance_ms`.
std::vector<Span> unscored(std::span<const Span> heard, std::span<const Tone> tones,
                           double tolerance_ms);

// The recording with `span` cut out, so that the sound on either side of it joins.
Recording without(const Recording& recording, const Span& span);

// The recording from `from_ms` on.
Recording from(const Recording& recording, double from_ms);

// How long `tones` last, in ms.
double score_ms(std::span<const Tone> tones);

// What `tones` score from `from_ms` to `to_ms` into the score.
std::vector<Tone> between(std::span<const Tone> tones, double from_ms, double to_ms);

// A point of the score near `at_ms`, moved by `step_ms` (earlier or later)
// off any change of pitch it is closer to than that: a side of a seam cut
// there ends or starts with a tone long enough for its pitch to be measured.
double clear_of_changes(std::span<const Tone> tones, double at_ms, double step_ms);

}  // namespace analysis
