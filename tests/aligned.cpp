#include "aligned.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>

namespace aligned {
namespace {

using Samples = std::vector<std::int16_t>;

// Samples this close are the same sample: a path that rounds once more
// than the synth still follows it.
constexpr int kSame = 2;

bool same(std::int16_t a, std::int16_t b) { return std::abs(a - b) <= kSame; }

// Three samples that are not all one value: an edge of the square or a
// fade, whose values tell one place of the rendering from another, where a
// flat top or a silence matches anywhere.
std::optional<std::uint64_t> key(const Samples& x, std::size_t at) {
  if (at + 2 >= x.size() || (x[at] == x[at + 1] && x[at] == x[at + 2])) return std::nullopt;
  const auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(x[i] & 0xffff); };
  return u(at) << 32 | u(at + 1) << 16 | u(at + 2);
}

class Finder {
 public:
  Finder(const Samples& heard, const Samples& rendered, unsigned rate)
      : heard_(heard), rendered_(rendered), window_(rate / 200) {
    for (std::size_t at = 0; at < rendered.size(); ++at) {
      if (const auto k = key(rendered, at)) places_[*k].push_back(at);
    }
  }

  // How far the rendering is followed from `h` and `r` on.
  std::size_t followed(std::size_t h, std::size_t r) const {
    std::size_t n = 0;
    while (h + n < heard_.size() && r + n < rendered_.size() &&
           same(heard_[h + n], rendered_[r + n])) {
      ++n;
    }
    return n;
  }

  // Where the recording follows the rendering again, from `h` on, at a place
  // of the rendering from `r_low` to `r_high`: the first sample of the
  // recording that starts a window of it, and of the candidates there, the
  // one followed the longest, then the one nearest the alignment `offset`
  // (rendering less recording) of the stretch before.
  std::optional<std::pair<std::size_t, std::size_t>> resume(std::size_t h, std::ptrdiff_t r_low,
                                                            std::ptrdiff_t r_high,
                                                            std::ptrdiff_t offset) const {
    for (std::size_t at = h; at < heard_.size(); ++at) {
      const auto k = key(heard_, at);
      if (!k) continue;
      const auto places = places_.find(*k);
      if (places == places_.end()) continue;
      std::optional<std::pair<std::size_t, std::size_t>> best;
      std::size_t best_length = 0;
      for (const std::size_t r : places->second) {
        const auto s = static_cast<std::ptrdiff_t>(r);
        if (s < r_low || s > r_high) continue;
        const std::size_t length = followed(at, r);
        if (length < std::min(window_, std::min(heard_.size() - at, rendered_.size() - r))) {
          continue;
        }
        const auto distance = [&](std::size_t hh, std::size_t rr) {
          return std::abs(static_cast<std::ptrdiff_t>(rr) - static_cast<std::ptrdiff_t>(hh) -
                          offset);
        };
        if (!best || length > best_length ||
            (length == best_length && distance(at, r) < distance(best->first, best->second))) {
          best = {at, r};
          best_length = length;
        }
      }
      if (!best) continue;
      // Back to where the stretch begins, which may be a flat top.
      auto [hh, rr] = *best;
      while (hh > h && rr > 0 && same(heard_[hh - 1], rendered_[rr - 1])) {
        --hh;
        --rr;
      }
      return std::make_pair(hh, rr);
    }
    return std::nullopt;
  }

 private:
  const Samples& heard_;
  const Samples& rendered_;
  const std::size_t window_;  // 5 ms: edges enough to tell a place
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> places_;
};

}  // namespace

Alignment align(const analysis::Recording& heard, const analysis::Recording& rendered) {
  Alignment alignment;
  alignment.rate = heard.rate;
  const Samples& h = heard.samples;
  const Samples& r = rendered.samples;
  if (heard.rate != rendered.rate) return alignment;
  int peak = 0;
  for (const std::int16_t s : r) peak = std::max(peak, std::abs(static_cast<int>(s)));
  // Silence, as the analysis hears a rest: below 1/64 of the level.
  const auto loud = [quiet = peak / 64](std::int16_t s) { return std::abs(s) > quiet; };
  const auto r_on = static_cast<std::size_t>(std::find_if(r.begin(), r.end(), loud) - r.begin());
  const auto h_on = static_cast<std::size_t>(std::find_if(h.begin(), h.end(), loud) - h.begin());
  if (r_on == r.size() || h_on == h.size()) return alignment;
  std::size_t r_end = r.size();
  while (r_end > r_on && !loud(r[r_end - 1])) --r_end;

  // A device may lose a stream's start, and play something else before it,
  // within the first second; and within a stream it may lose up to 2 s, or
  // play up to 1 s again.
  const auto second = static_cast<std::ptrdiff_t>(heard.rate);
  const Finder finder(h, r, heard.rate);
  const auto first = finder.resume(
      h_on, static_cast<std::ptrdiff_t>(r_on), static_cast<std::ptrdiff_t>(r_on) + second,
      static_cast<std::ptrdiff_t>(r_on) - static_cast<std::ptrdiff_t>(h_on));
  if (!first || first->first > h_on + heard.rate) return alignment;
  alignment.found = true;
  std::size_t at = first->first;
  std::size_t of = first->second;
  alignment.onset = at;
  alignment.start = of - r_on;
  const auto sound_in = [&](std::size_t from, std::size_t to) {
    return static_cast<std::size_t>(std::count_if(h.begin() + static_cast<std::ptrdiff_t>(from),
                                                  h.begin() + static_cast<std::ptrdiff_t>(to),
                                                  loud));
  };
  if (at > h_on) alignment.events.push_back({h_on, at - h_on, sound_in(h_on, at), 0, of});
  for (;;) {
    const std::size_t n = finder.followed(at, of);
    at += n;
    of += n;
    if (of >= r_end || at == h.size()) break;
    const auto offset = static_cast<std::ptrdiff_t>(of) - static_cast<std::ptrdiff_t>(at);
    const auto next = finder.resume(at, static_cast<std::ptrdiff_t>(of) - second,
                                    static_cast<std::ptrdiff_t>(of) + 2 * second, offset);
    const std::size_t until = next ? next->first : h.size();
    Event event{at, until - at, sound_in(at, until), 0, of};
    if (!next) {
      alignment.events.push_back(event);
      break;
    }
    event.skipped = static_cast<std::ptrdiff_t>(next->second) - static_cast<std::ptrdiff_t>(of);
    alignment.events.push_back(event);
    at = next->first;
    of = next->second;
  }
  alignment.end = of < r_end ? r_end - of : 0;
  return alignment;
}

std::string said(const Alignment& a, const Event& e) {
  char line[200];
  std::snprintf(line, sizeof line,
                "at %.3f ms (sample %zu): %.3f ms heard (%.3f ms of it sound), %.3f ms of the "
                "rendering passed over",
                a.ms(static_cast<std::ptrdiff_t>(e.at)), e.at,
                a.ms(static_cast<std::ptrdiff_t>(e.heard)),
                a.ms(static_cast<std::ptrdiff_t>(e.loud)), a.ms(e.skipped));
  return line;
}

std::string listed(const Alignment& a) {
  if (!a.found) return "\n  the rendering is not heard";
  char line[200];
  std::snprintf(line, sizeof line, "\n  first heard at %.3f ms, %.3f ms of its start lost",
                a.ms(static_cast<std::ptrdiff_t>(a.onset)),
                a.ms(static_cast<std::ptrdiff_t>(a.start)));
  std::string all = line;
  for (const Event& e : a.events) all += "\n  " + said(a, e);
  if (a.end > 0) {
    std::snprintf(line, sizeof line, "\n  %.3f ms of its end never heard",
                  a.ms(static_cast<std::ptrdiff_t>(a.end)));
    all += line;
  }
  return all;
}

}  // namespace aligned
