/*
 * Plays the sweep once into the recorder's shared request list, emptied first so that earlier
 * requests don't count, and checks a copy: 70 steps end at 950 + 69 * 15 = 1985 Hz, short of 2000.
 */
#include "sweep.h"

#include <gtest/gtest.h>

#include "beep_recorder.h"

namespace {

TEST(Sweep, SeventyRisingStepsOfTenMilliseconds) {
  recorder::requests().clear();
  sweep::play_sweep();
  const std::vector<recorder::Request> played = recorder::requests();
  ASSERT_EQ(played.size(), 70U);
  EXPECT_EQ(played.front().frequency, 950U);
  EXPECT_EQ(played.back().frequency, 1985U);
  for (std::size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i].duration, 10U) << "step " << i;
    EXPECT_NE(played[i].frequency, 2000U);
    if (i > 0) {
      EXPECT_EQ(played[i].frequency, played[i - 1].frequency + 15) << "step " << i;
    }
  }
}

}  // namespace
