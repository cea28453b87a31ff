// What the output asks of a sound server for its stream, before the server
// has said who it is.
#include "pulse_policy.h"

#include <gtest/gtest.h>

#include <cstdint>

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

// What is queued and what the sink holds, together, stay within the lead
// beyond the latency the sink is configured for.
TEST(PulsePolicy, QueuesNoMoreThanTheLeadBeyondWhatTheSinkIsConfiguredToHold) {
  struct Case {
    const char* what;
    std::int64_t queued_ms;
    std::uint64_t sink_ms;
    std::uint64_t configured_ms;
    std::int64_t room_ms;
  };
  const std::int64_t lead = expected::kLeadMs;
  const Case cases[] = {
      {"a full sink, nothing queued", 0, 400, 400, lead},
      {"a full sink, the lead queued", lead, 400, 400, 0},
      {"a sink a fragment low", lead, 300, 400, 100},
      {"an empty sink", 0, 0, 400, lead + 400},
      {"a sink holding more than configured", 0, 120, 100, lead},
      {"more queued than the lead", lead + 50, 400, 400, 0},
  };
  const std::int64_t bytes_per_ms = tone::kPulseSpec.rate / 1000 * tone::kPulseFrameBytes;
  for (const Case& c : cases) {
    pa_timing_info timing{};
    timing.read_index = 1000 * bytes_per_ms;
    timing.write_index = timing.read_index + c.queued_ms * bytes_per_ms;
    timing.sink_usec = c.sink_ms * 1000;
    timing.configured_sink_usec = c.configured_ms * 1000;
    EXPECT_EQ(static_cast<std::int64_t>(tone::ServerPolicy().room_within_lead(timing)),
              c.room_ms * bytes_per_ms)
        << c.what;
  }
}

}  // namespace
