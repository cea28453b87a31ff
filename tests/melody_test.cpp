/*
 * Plays the melody once into a recorder and checks the requests it made, in order. The suite's
 * setup keeps a copy of the log, which the tests only read, so they can run in any order. One
 * compares it with the whole expected score; the others hold it to literal numbers, and so also
 * catch a change made alike to melody and score.
 */
#include "melody.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "beep_recorder.h"
#include "expected.h"

namespace {

using recorder::Request;

class Melody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The log outlives a single run, so requests left from earlier would shift every entry number.
    recorder::requests().clear();
    music::play_melody();
    played_ = recorder::requests();
  }
  // Entries are numbered from 1, as in the score.
  static const Request& entry(std::size_t number) { return played_.at(number - 1); }
  static inline std::vector<Request> played_;
};

// Entry for entry, as the score gives it.
TEST_F(Melody, PlaysTheScoreEntryForEntry) {
  const std::vector<Request> score = expected::melody();
  // Fatal, since entry() throws past the end of a shorter recording.
  ASSERT_EQ(played_.size(), score.size());
  for (std::size_t n = 1; n <= score.size(); ++n) {
    EXPECT_EQ(entry(n), score[n - 1]) << "entry " << n;
  }
}

TEST_F(Melody, MakesFiftyRequestsOfFifteenPitchesOverFiftyOneSeconds) {
  ASSERT_EQ(played_.size(), 50U);
  const auto total =
      std::accumulate(played_.begin(), played_.end(), 0U,
                      [](unsigned sum, const Request& r) { return sum + r.duration; });
  EXPECT_EQ(total, 51400U);
  std::set<std::uint32_t> pitches;
  for (const Request& r : played_) {
    pitches.insert(r.frequency);
    EXPECT_EQ(r.duration % 200, 0U) << r.frequency;
  }
  // The rests' frequency 0 is in the set too: fourteen sounding pitches and silence.
  EXPECT_EQ(pitches.size(), 15U);
}

TEST_F(Melody, RestsGoToBeepAsSilentRequests) {
  const std::vector<Request> rests{{0, 800}, {0, 2400}, {0, 800}, {0, 600}};
  EXPECT_EQ((std::vector<Request>{entry(25), entry(27), entry(41), entry(49)}), rests);
  std::size_t silent = 0;
  for (const Request& r : played_) silent += r.frequency == 0 ? 1 : 0;
  EXPECT_EQ(silent, 4U);
}

TEST_F(Melody, OddEntriesReachBeepUnchanged) {
  EXPECT_EQ(entry(9), (Request{416, 1600}));
  EXPECT_EQ(entry(21), (Request{415, 1600}));
  EXPECT_EQ(entry(46), (Request{33, 200}));
  EXPECT_EQ(entry(45).frequency, 587U);
  EXPECT_EQ(entry(47).frequency, 698U);
}

TEST_F(Melody, SecondPhraseRepeatsTheFirstButForEntry21) {
  for (std::size_t n = 1; n <= 10; ++n) {
    // Entry 9 would pair with 21, but their pitches differ, 416 against 415; only their durations
    // are compared, below.
    if (n == 9) continue;
    EXPECT_EQ(entry(n + 12), entry(n)) << "entry " << n + 12;
  }
  EXPECT_EQ(entry(21).duration, entry(9).duration);
  EXPECT_EQ((std::vector<Request>{entry(11), entry(12)}),
            (std::vector<Request>{{523, 400}, {466, 1600}}));
  EXPECT_EQ((std::vector<Request>{entry(23), entry(24)}),
            (std::vector<Request>{{311, 400}, {349, 1600}}));
}

}  // namespace
