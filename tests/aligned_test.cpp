// What a take held sample for sample against its rendering says of faults
// planted in it: each found once, where it was planted, with its length.
#include "aligned.h"

#include <gtest/gtest.h>

#include <functional>

#include "expected.h"
#include "rendered.h"

namespace {

using Samples = std::vector<std::int16_t>;

constexpr std::size_t ms(double milliseconds) {
  return static_cast<std::size_t>(milliseconds * 48);
}

struct Planted {
  const char* name;
  std::function<void(Samples&)> plant;
  std::size_t start = 0;  // of the rendering's sound, lost
  std::vector<aligned::Event> events;
  std::size_t end = 0;
};

// The sweep rendered from 100 ms in; the tune of a pause from the same.
constexpr std::size_t kOnset = ms(100);

TEST(Aligned, FindsEachPlantedFaultOnceWithItsShape) {
  const analysis::Recording sweep = analysis::rendered(expected::heard(expected::staircase()));
  const auto at = [](double score_ms) { return kOnset + ms(score_ms); };
  const std::vector<Planted> cases{
      {"as rendered", [](Samples&) {}, 0, {}},
      {"start lost", [&](Samples& x) { std::fill_n(x.begin(), at(6), 0); }, ms(6), {}},
      {"a cycle of silence put in at 50 ms",
       [&](Samples& x) { x.insert(x.begin() + at(50), 1024, 0); },
       0,
       {{at(50), 1024, 0, 0, at(50)}}},
      {"20 ms lost at 50 ms",
       [&](Samples& x) { x.erase(x.begin() + at(50), x.begin() + at(70)); },
       0,
       {{at(50), 0, 0, ms(20), at(50)}}},
      {"step 37 silent",
       [&](Samples& x) { std::fill_n(x.begin() + at(360), ms(10), 0); },
       0,
       {{at(360), ms(10), 0, ms(10), at(360)}}},
      {"3 ms doubled at 342 ms",
       [&](Samples& x) {
         for (std::size_t i = at(342); i < at(345); ++i) x[i] = static_cast<std::int16_t>(2 * x[i]);
       },
       0,
       {{at(342), ms(3), ms(3), ms(3), at(342)}}},
      {"10 ms played again at 200 ms",
       [&](Samples& x) {
         const Samples again(x.begin() + at(190), x.begin() + at(200));
         x.insert(x.begin() + at(200), again.begin(), again.end());
       },
       0,
       {{at(200), 0, 0, -static_cast<std::ptrdiff_t>(ms(10)), at(200)}}},
      {"the end lost", [&](Samples& x) { x.resize(at(680)); }, 0, {}, ms(20) + 24},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    analysis::Recording heard = sweep;
    c.plant(heard.samples);
    const aligned::Alignment a = aligned::align(heard, sweep);
    ASSERT_TRUE(a.found);
    EXPECT_NEAR(static_cast<double>(a.start), static_cast<double>(c.start), 2);
    ASSERT_EQ(a.events.size(), c.events.size()) << aligned::listed(a);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // An event is found where the sound first differs: in a flat top of
      // the square, up to half a period of the step later.
      EXPECT_NEAR(static_cast<double>(a.events[i].at), static_cast<double>(c.events[i].at), 30);
      EXPECT_NEAR(static_cast<double>(a.events[i].heard), static_cast<double>(c.events[i].heard),
                  30);
      EXPECT_NEAR(static_cast<double>(a.events[i].loud), static_cast<double>(c.events[i].loud), 30);
      EXPECT_NEAR(static_cast<double>(a.events[i].from), static_cast<double>(c.events[i].from), 30);
      EXPECT_NEAR(static_cast<double>(a.events[i].skipped),
                  static_cast<double>(c.events[i].skipped), 2)
          << aligned::listed(a);
    }
    EXPECT_NEAR(static_cast<double>(a.end), static_cast<double>(c.end), 30) << aligned::listed(a);
  }
}

// A tone of a second's period at a pause: silence heard in its place, and
// what the card had fetched lost, is told apart from the tone going on.
TEST(Aligned, TellsALossInsideOneLongToneFromItsRepeats) {
  const analysis::Recording tune = analysis::rendered({{523, 400}, {443, 6000}, {698, 400}});
  for (const double lost_ms : {0.0, 17.0, 25.0, 27.0}) {
    SCOPED_TRACE(lost_ms);
    analysis::Recording heard = tune;
    Samples& x = heard.samples;
    x.erase(x.begin() + static_cast<std::ptrdiff_t>(kOnset + ms(2000)),
            x.begin() + static_cast<std::ptrdiff_t>(kOnset + ms(2000 + lost_ms)));
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(kOnset + ms(2000)), ms(35), 0);
    const aligned::Alignment a = aligned::align(heard, tune);
    ASSERT_EQ(a.events.size(), 1U) << aligned::listed(a);
    // A sample of the silence may happen to be the tone's, where it crosses zero.
    EXPECT_NEAR(static_cast<double>(a.events[0].skipped), static_cast<double>(ms(lost_ms)), 2)
        << aligned::listed(a);
    EXPECT_NEAR(static_cast<double>(a.events[0].heard), static_cast<double>(ms(35)), 30);
    EXPECT_EQ(a.events[0].loud, 0U);
  }
}

}  // namespace
