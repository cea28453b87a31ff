// Requests that the programs never make, yet that the tone output must
// survive on every backend: it ends silently with status 0.
#include <gtest/gtest.h>

#include <tuple>

#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"
#include "with_server.h"

namespace {

// `args` holds pairs: {"0", "30"} is frequency 0 for a duration of 30. `name` ends up in the
// test's name, so it keeps to letters, digits and underscores.
struct Requests {
  const char* name;
  std::vector<std::string> args;  // frequency, duration, ...
};

class OddRequests : public ThroughBackendOf<std::tuple<sound::Backend, Requests>> {
 protected:
  // The base fixture learns from this which half of the parameter is the backend.
  const sound::Backend& backend() const override { return std::get<0>(GetParam()); }
};

TEST_P(OddRequests, EndInSilenceWithStatusZero) {
  const Requests& requests = std::get<1>(GetParam());
  std::vector<std::string> argv{TONE_REQUESTS};
  argv.insert(argv.end(), requests.args.begin(), requests.args.end());
  const sound::Take take = sound::record(server(), argv, env());
  // These are EXPECTs, so a run that fails one check still has its output and its recording
  // examined. Without a normal exit, `status` is the signal's number.
  EXPECT_TRUE(take.outcome.exited) << "killed by signal " << take.outcome.status;
  EXPECT_EQ(take.outcome.status, 0);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");
  // Checked against an empty list of tones, so an onset anywhere in the recording is a failure; -1
  // means none was found.
  const analysis::Report report =
      analysis::check(take.recording, {}, expected::kStaircaseTolerance);
  EXPECT_EQ(report.onset_ms, -1) << "heard sound at level " << report.level;
}

// Crosses each backend with each list. The last list goes up to 4294967295, the largest 32-bit
// unsigned number, also with a duration of 0.
INSTANTIATE_TEST_SUITE_P(
    Backends, OddRequests,
    ::testing::Combine(
        ::testing::ValuesIn(sound::backends()),
        ::testing::Values(Requests{"nothing_at_all", {"0", "0"}},
                          Requests{"zero_durations", {"440", "0", "0", "0", "1000", "0", "0", "0"}},
                          Requests{"one_rest", {"0", "30"}},
                          Requests{"one_millisecond_rests", {"0", "1", "0", "1", "0", "1"}},
                          Requests{"too_high_to_sound",
                                   {"24000", "20", "100000", "20", "4294967295", "20", "4294967295",
                                    "0"}})),
    [](const auto& test) {
      return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name;
    });

}  // namespace
