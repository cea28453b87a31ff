// What the output asks of a sound server for its stream, before the server
// has said who it is.
#include "pulse_policy.h"

#include <gtest/gtest.h>

#include "expected.h"

namespace {

TEST(PulsePolicy, AsksForAStreamOfTheLeadAndNoMore) {
  const pa_buffer_attr attr = tone::ServerPolicy().attr_at_connect();
  // In the stream's own format, whatever that is.
  const std::size_t bytes_per_ms = tone::kPulseSpec.rate / 1000 * tone::kPulseFrameBytes;
  EXPECT_EQ(attr.tlength, expected::kLeadMs * bytes_per_ms);
  EXPECT_LT(attr.minreq, attr.tlength);
  EXPECT_LE(attr.prebuf, attr.tlength);
}

}  // namespace
