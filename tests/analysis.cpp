#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace analysis {
namespace {

// Samples at most this long below the plateau belong to an edge of the square.
constexpr std::size_t kEdgeSamples = 3;

// How far from the score a pitch change may be found. Clean takes find the
// melody's within 0.03 ms, and the sweep's, whose small steps bend the phase
// least, within 0.2 ms.
constexpr double kChangeMs = 0.25;

// How far from a tone's edge its fade and a resampler's ringing may reach
// into a silence.
constexpr double kQuietMarginMs = 3;

// Sample indices, half open: end is one past the last loud sample, so end - begin is the length
// and the gap to the next run starts at end.
struct Run {
  std::size_t begin;
  std::size_t end;
};

// What the score sounds between two rests; check holds the k-th of these against the k-th Run
// heard.
struct Stretch {
  double silence_before_ms;  // 0 for the first
  std::vector<Tone> tones;   // sounding, neighbours of one pitch merged
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // A message longer than 255 characters is cut here, so long lists are built by appending several
  // results.
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// The top byte is widened to unsigned first, since as an int a byte of 128 or more would be
// shifted into the sign bit.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Rests in a row add up to one silence. Rests before the first tone or after the last are dropped,
// as a recording cannot tell them from the quiet around the sound. For example 349 Hz, an 800 ms
// rest and 349 Hz again give two stretches, the second with 800 ms of silence before it.
std::vector<Stretch> stretches(std::span<const Tone> tones) {
  std::vector<Stretch> result;
  double silence = 0;
  for (const Tone& tone : tones) {
    if (tone.frequency == 0) {
      silence += tone.duration;
      continue;
    }
    if (result.empty() || silence > 0) {
      result.push_back({result.empty() ? 0 : silence, {}});
      silence = 0;
    }
    std::vector<Tone>& run = result.back().tones;
    // No change can be heard between equal neighbours, so 698 Hz for 1600 ms and then 400 ms is
    // judged as one tone of 2000 ms.
    if (!run.empty() && run.back().frequency == tone.frequency) {
      run.back().duration += tone.duration;
    } else {
      run.push_back(tone);
    }
  }
  return result;
}

// As many samples louder than the rest do not pass for the peak: a device
// may mix a few samples twice (dmix as its ring first wraps, on a slow
// machine), and they are no tone's level.
constexpr std::size_t kStraySamples = 240;

// Stretches above `threshold`, bridging the short dips of the square's edges.
std::vector<Run> runs_above(const std::vector<std::int16_t>& x, double threshold) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(static_cast<double>(x[i])) <= threshold) continue;
    // The difference is the number of quiet samples between. With a loud sample at 10, end is 11:
    // the next loud one at 14 leaves three and extends the run, while one at 15 leaves four and
    // starts another.
    if (!runs.empty() && i - runs.back().end <= kEdgeSamples) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1});
    }
  }
  return runs;
}

// Zero crossings in [begin, end), in samples, interpolated between samples.
std::vector<double> crossings(const std::vector<std::int16_t>& x, std::size_t begin,
                              std::size_t end, bool rising_only) {
  std::vector<double> result;
  // Starts at 1 at the earliest because each step also reads the sample before.
  for (std::size_t i = std::max<std::size_t>(begin, 1); i < end && i < x.size(); ++i) {
    const double a = x[i - 1];
    const double b = x[i];
    // Zero counts as positive in both tests, so a wave that lands exactly on zero is counted once
    // and not twice.
    const bool rising = a < 0 && b >= 0;
    const bool falling = a >= 0 && b < 0;
    if (rising || (falling && !rising_only)) {
      // The straight line between the two samples gives the fraction: from -100 to 300 it is 100 /
      // 400, a quarter of a sample after i - 1.
      result.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
  }
  return result;
}

// Where the pitch changes from `a` to `b` near `expected`: the time that
// best fits the crossings to a phase that runs at `a` and then at `b`. None
// when too few crossings are near to fit.
std::optional<double> find_change(const std::vector<double>& edges, double expected, double window,
                                  double a, double b, unsigned rate) {
  // Only crossings close to the scored time are fitted, so that other pitch changes in the same
  // run do not disturb the result.
  std::vector<double> near;
  for (const double e : edges) {
    if (e >= expected - window && e <= expected + window) near.push_back(e);
  }
  if (near.size() < 3) return std::nullopt;
  const double fa = a / rate;  // cycles a sample
  const double fb = b / rate;
  const double origin = near.front();
  double best = expected;
  double best_error = INFINITY;
  // Tries each quarter of a sample between the first and last near crossing; on a tie the earlier
  // time stays.
  for (double change = near.front(); change <= near.back(); change += 0.25) {
    // Each crossing is half a cycle on from the one before it.
    double sum = 0;
    double sum_squares = 0;
    for (std::size_t n = 0; n < near.size(); ++n) {
      const double t = near[n];
      const double modelled =
          t < change ? fa * (t - origin) : fa * (change - origin) + fb * (t - change);
      const double residual = 0.5 * static_cast<double>(n) - modelled;
      sum += residual;
      sum_squares += residual * residual;
    }
    // This is the spread of the residuals about their mean, so a constant phase offset costs
    // nothing: residuals of 0.1, 0.1 and 0.1 give 0.03 - 0.09 / 3 = 0. Without it, an error in the
    // first crossing, from which the phase is counted, would weigh on every candidate.
    const double error = sum_squares - sum * sum / static_cast<double>(near.size());
    if (error < best_error) {
      best_error = error;
      best = change;
    }
  }
  return best;
}

}  // namespace

double plateau(const std::vector<std::int16_t>& x) {
  if (x.empty()) return 0;
  std::vector<int> loudest(x.size());
  std::transform(x.begin(), x.end(), loudest.begin(),
                 [](std::int16_t s) { return std::abs(static_cast<int>(s)); });
  const auto stray = static_cast<std::ptrdiff_t>(std::min(kStraySamples, x.size() - 1));
  std::nth_element(loudest.begin(), loudest.begin() + stray, loudest.end(), std::greater<>());
  const int peak = loudest[static_cast<std::size_t>(stray)];
  std::vector<int> tops;
  for (const std::int16_t s : x) {
    if (2 * std::abs(static_cast<int>(s)) > peak) tops.push_back(std::abs(static_cast<int>(s)));
  }
  if (tops.empty()) return 0;
  std::nth_element(tops.begin(), tops.begin() + static_cast<std::ptrdiff_t>(tops.size() / 2),
                   tops.end());
  return tops[tops.size() / 2];
}

// Walks the RIFF chunks up to the data chunk, so the format chunk has to come before it. Chunks of
// other kinds are stepped over.
Recording read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error("not a WAV file: " + path);
  }
  Recording recording;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = le32(&bytes[pos + 4]);
    const unsigned char* body = &bytes[pos + 8];
    // The fields read below lie within the first 16 bytes of the body, hence 8 + 16 bytes from
    // pos.
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && pos + 24 <= bytes.size()) {
      const unsigned channels = body[2] | (body[3] << 8);
      const unsigned bits = body[14] | (body[15] << 8);
      if (channels != 1 || bits != 16) throw std::runtime_error("expected 16-bit mono: " + path);
      recording.rate = le32(body + 4);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      std::size_t count = (bytes.size() - pos - 8) / 2;
      // A size of 0 or all ones is taken as not filled in, and the samples then run to the end of
      // the file. A real size is still capped by the bytes present, so a cut-off file gives what
      // it has.
      if (size != 0 && size != 0xFFFFFFFFU) count = std::min<std::size_t>(count, size / 2);
      recording.samples.resize(count);
      std::memcpy(recording.samples.data(), body, count * 2);
      break;
    }
    // RIFF pads chunks to an even length: one of 5 bytes moves pos by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1U);
  }
  if (recording.rate == 0) throw std::runtime_error("no format chunk: " + path);
  return recording;
}

bool write_wav(const std::string& path, const Recording& recording) {
  std::ofstream out(path, std::ios::binary);
  const auto le = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xffU));
  };
  const auto bytes = static_cast<std::uint32_t>(recording.samples.size() * 2);
  out << "RIFF";
  le(36 + bytes, 4);
  out << "WAVEfmt ";
  le(16, 4);
  le(1, 2);  // PCM
  le(1, 2);  // mono
  le(recording.rate, 4);
  le(recording.rate * 2, 4);
  le(2, 2);
  le(16, 2);
  out << "data";
  le(bytes, 4);
  for (const std::int16_t s : recording.samples) le(static_cast<std::uint16_t>(s), 2);
  return static_cast<bool>(out.flush());
}

Report check(const Recording& recording, std::span<const Tone> tones, const Tolerance& tolerance) {
  Report report;
  const std::vector<std::int16_t>& x = recording.samples;
  const double rate = recording.rate;
  const auto ms = [rate](double samples) { return samples * 1000.0 / rate; };
  const auto samples = [rate](double milliseconds) { return milliseconds * rate / 1000.0; };

  const double level = plateau(x);
  report.level = level / 32768.0;
  if (level < 100) {
    report.faults.push_back("no sound in the recording");
    return report;
  }
  const std::vector<Run> runs = runs_above(x, level / 2);
  const std::vector<Stretch> expected = stretches(tones);
  report.onset_ms = ms(static_cast<double>(runs.front().begin));
  report.span_ms = ms(static_cast<double>(runs.back().end - runs.front().begin));

  double total = 0;
  for (const Stretch& stretch : expected) {
    total += stretch.silence_before_ms;
    for (const Tone& tone : stretch.tones) total += tone.duration;
  }
  if (report.span_ms - total > tolerance.total_ms ||
      total - report.span_ms > tolerance.total_ms + tolerance.start_ms + tolerance.cut_ms) {
    report.faults.push_back(format("sound spans %.3f ms, not %.0f ms", report.span_ms, total));
  }
  // Where the score is silent, away from the edges of its tones, a rest
  // holds nothing: no quiet tone, no stale samples played again.
  const std::size_t quiet_margin = static_cast<std::size_t>(samples(kQuietMarginMs));
  for (std::size_t k = 0; k <= runs.size(); ++k) {
    const std::size_t begin = k == 0 ? 0 : runs[k - 1].end + quiet_margin;
    const std::size_t end =
        k == runs.size() ? x.size() : runs[k].begin - std::min(runs[k].begin, quiet_margin);
    for (std::size_t i = begin; i < end; ++i) {
      if (std::abs(static_cast<double>(x[i])) > level / 64) {
        // How long and how loud, to tell a stale cycle or a quiet one from a click.
        std::size_t last = i;
        double peak = 0;
        for (std::size_t j = i; j < end; ++j) {
          const double a = std::abs(static_cast<double>(x[j]));
          if (a > level / 64) last = j;
          peak = std::max(peak, a);
        }
        report.faults.push_back(format(
            "sound at %.2f ms, where the score is silent: for %.2f ms, at most %.0f%% of "
            "the level",
            ms(static_cast<double>(i)), ms(static_cast<double>(last + 1 - i)), 100 * peak / level));
        break;
      }
    }
  }
  if (runs.size() != expected.size()) {
    std::string heard = format(
        "expected %zu unbroken stretches of sound, heard %zu:", expected.size(), runs.size());
    for (std::size_t i = 0; i < runs.size() && i < 12; ++i) {
      heard += format(" [%.2f ms +%.2f]", ms(static_cast<double>(runs[i].begin)),
                      ms(static_cast<double>(runs[i].end - runs[i].begin)));
    }
    report.faults.push_back(heard);
    return report;
  }

  const auto duration_fault = [&](double measured, double wanted, double allowed,
                                  const std::string& what) {
    const double error = std::abs(measured - wanted);
    report.worst_duration_error_ms = std::max(report.worst_duration_error_ms, error);
    if (error > allowed) {
      report.faults.push_back(
          format("%s lasts %.3f ms, not %.0f ms", what.c_str(), measured, wanted));
    }
  };

  double cut_left = tolerance.cut_ms;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Run run = runs[k];
    const std::vector<Tone>& group = expected[k].tones;
    const double at = ms(static_cast<double>(run.begin));
    if (k > 0) {
      duration_fault(ms(static_cast<double>(run.begin - runs[k - 1].end)),
                     expected[k].silence_before_ms, tolerance.duration_ms,
                     format("silence before %.2f ms", at));
    }

    // Dips inside the sound, away from where it fades in and out.
    std::size_t low = 0;
    for (std::size_t i = run.begin + static_cast<std::size_t>(samples(1));
         i + static_cast<std::size_t>(samples(1)) < run.end; ++i) {
      low = std::abs(static_cast<double>(x[i])) < 0.8 * level ? low + 1 : 0;
      if (low == kEdgeSamples + 1) {
        report.faults.push_back(format("dip at %.2f ms", ms(static_cast<double>(i))));
      }
    }

    const std::vector<double> edges = crossings(x, run.begin, run.end, false);
    std::vector<double> bounds{static_cast<double>(run.begin)};
    double offset = 0;
    for (std::size_t j = 0; j + 1 < group.size(); ++j) {
      offset += group[j].duration;
      // Wide enough for a late change to show, and for three periods of a low tone.
      const double slower = std::min(group[j].frequency, group[j + 1].frequency);
      // A change after a cut comes that much early.
      const double window =
          samples(std::min(0.45 * std::min(group[j].duration, group[j + 1].duration),
                           std::max(10.0, 3000.0 / slower) + tolerance.cut_ms));
      const double scored = static_cast<double>(run.begin) + samples(offset);
      const std::optional<double> change = find_change(edges, scored, window, group[j].frequency,
                                                       group[j + 1].frequency, recording.rate);
      if (!change) {
        report.faults.push_back(format("no change from %.0f Hz to %.0f Hz heard near %.2f ms",
                                       group[j].frequency, group[j + 1].frequency, ms(scored)));
      }
      // Where the score puts a change not heard, so that the tones around it are still judged.
      bounds.push_back(change.value_or(scored));
    }
    bounds.push_back(static_cast<double>(run.end));

    for (std::size_t j = 0; j < group.size(); ++j) {
      const Tone& tone = group[j];
      const std::string what = format("%.0f Hz at %.2f ms", tone.frequency, ms(bounds[j]));
      double allowed = tolerance.duration_ms;
      if (k == 0 && j == 0 && tone.duration - ms(bounds[j + 1] - bounds[j]) > 0) {
        allowed += tolerance.start_ms;
      }
      if (j > 0) allowed += kChangeMs;
      if (j + 1 < group.size()) allowed += kChangeMs;
      const double cut =
          std::clamp(tone.duration - ms(bounds[j + 1] - bounds[j]) - allowed, 0.0, cut_left);
      cut_left -= cut;
      duration_fault(ms(bounds[j + 1] - bounds[j]), tone.duration, allowed + cut, what);

      // Pitch from whole periods, away from both ends of the tone.
      const double margin = std::max(samples(2), 1.5 * rate / tone.frequency);
      const std::vector<double> rises =
          crossings(x, static_cast<std::size_t>(bounds[j] + margin),
                    static_cast<std::size_t>(std::max(0.0, bounds[j + 1] - margin)), true);
      if (rises.size() < 2) {
        report.faults.push_back(what + " is too short to measure its pitch");
        continue;
      }
      const double heard =
          static_cast<double>(rises.size() - 1) * rate / (rises.back() - rises.front());
      const double error = std::abs(heard / tone.frequency - 1);
      report.worst_pitch_error = std::max(report.worst_pitch_error, error);
      if (error > tolerance.pitch) {
        report.faults.push_back(format("%s sounds at %.3f Hz", what.c_str(), heard));
      }
    }
  }
  return report;
}

// Gives the gaps between sounds only; quiet before the first sound and after the last is left out.
std::vector<Span> silences(const Recording& recording, double at_least_ms) {
  const std::vector<std::int16_t>& x = recording.samples;
  const double level = plateau(x);
  std::vector<Span> result;
  if (level < 100) return result;
  const auto ms = [&](std::size_t samples) {
    return static_cast<double>(samples) * 1000.0 / recording.rate;
  };
  // Sound stops and starts at the edge of the square, but the silence
  // itself is the stretch of samples near zero between them.
  const auto quiet = [&](std::size_t i) {
    // Far lower than the half level that bounds the runs: with a level of 6400, a sample is quiet
    // below 100.
    return std::abs(static_cast<double>(x[i])) < level / 64;
  };
  const std::vector<Run> runs = runs_above(x, level / 2);
  for (std::size_t k = 1; k < runs.size(); ++k) {
    // Both ends then move inwards past fading samples. If none is quiet they meet, and the length
    // is 0.
    std::size_t begin = runs[k - 1].end;
    std::size_t end = runs[k].begin;
    while (begin < end && !quiet(begin)) ++begin;
    while (end > begin && !quiet(end - 1)) --end;
    if (ms(end - begin) >= at_least_ms) result.push_back({ms(begin), ms(end - begin)});
  }
  return result;
}

// Returns the gaps that no rest explains, matching in order and by length alone. With rests of 800
// and 2400 ms, gaps of 800, 30 and 2400 ms leave the 30.
std::vector<Span> unscored(std::span<const Span> heard, std::span<const Tone> tones,
                           double tolerance_ms) {
  std::vector<double> rests;
  for (const Stretch& stretch : stretches(tones)) {
    if (stretch.silence_before_ms > 0) rests.push_back(stretch.silence_before_ms);
  }
  std::vector<Span> result;
  std::size_t next = 0;
  for (const Span& span : heard) {
    if (next < rests.size() && std::abs(span.length_ms - rests[next]) <= tolerance_ms) {
      // Only a match uses up a rest; after an unexplained gap the same rest is still awaited.
      ++next;
    } else {
      result.push_back(span);
    }
  }
  return result;
}

// Where `ms` from the start falls among the recording's samples.
static std::ptrdiff_t sample_at(const Recording& recording, double ms) {
  // Capped at the sample count, so a time past the end gives the end of the samples, which the
  // callers can use as an iterator.
  return static_cast<std::ptrdiff_t>(
      std::min(recording.samples.size(),
               static_cast<std::size_t>(std::lround(ms * recording.rate / 1000.0))));
}

// Works on a copy. What followed the span moves up to its beginning, so later times shrink by its
// length.
Recording without(const Recording& recording, const Span& span) {
  Recording result{recording.rate, recording.samples};
  result.samples.erase(
      result.samples.begin() + sample_at(recording, span.begin_ms),
      result.samples.begin() + sample_at(recording, span.begin_ms + span.length_ms));
  return result;
}

// Times in the result count from from_ms; a start past the end gives no samples.
Recording from(const Recording& recording, double from_ms) {
  return {recording.rate,
          {recording.samples.begin() + sample_at(recording, from_ms), recording.samples.end()}};
}

// Rests count too, including those at either end, unlike the total that check compares with the
// sound.
double score_ms(std::span<const Tone> tones) {
  double total = 0;
  for (const Tone& tone : tones) total += tone.duration;
  return total;
}

// Tones cut by a limit keep only the part inside: from 300 to 500 ms, two tones of 400 ms each
// give 100 ms. Rests are kept as entries of frequency 0.
std::vector<Tone> between(std::span<const Tone> tones, double from_ms, double to_ms) {
  std::vector<Tone> part;
  double at = 0;
  for (const Tone& tone : tones) {
    const double begin = std::max(at, from_ms);
    const double end = std::min(at + tone.duration, to_ms);
    if (end > begin) part.push_back({tone.frequency, end - begin});
    at += tone.duration;
  }
  return part;
}

// Moves a time that is too near a pitch change to step_ms past it, or before it when the step is
// negative. With a change at 400 ms, 395 becomes 420 for a step of 20 and 380 for -20. The result
// is not held against the next change, so it is clear of that only if changes lie at least two
// steps apart.
double clear_of_changes(std::span<const Tone> tones, double at_ms, double step_ms) {
  double change = 0;
  for (std::size_t i = 0; i + 1 < tones.size(); ++i) {
    change += tones[i].duration;
    if (tones[i + 1].frequency != tones[i].frequency &&
        std::abs(at_ms - change) < std::abs(step_ms)) {
      return change + step_ms;
    }
  }
  return at_ms;
}

// Empty when there are no faults; otherwise it opens with a line break, ready to follow a heading.
std::string listed(const Report& report) {
  std::string all;
  for (const std::string& fault : report.faults) all += "\n  " + fault;
  return all;
}

}  // namespace analysis
