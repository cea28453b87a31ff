// How far ahead of what is heard a request returns: the lead, through each
// way a user hears the programs. The time each request returned is placed
// in the recording, where its tone's end is heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"
#include "with_server.h"

namespace {

using Lead = ThroughBackend;

// The sweep's 10 ms steps, then the melody's long tones and rests.
std::vector<recorder::Request> requests() {
  std::vector<recorder::Request> all = expected::staircase();
  const std::vector<recorder::Request> melody = expected::short_melody();
  all.insert(all.end(), melody.begin(), melody.end());
  return all;
}

std::vector<std::int64_t> read_times(const std::string& path) {
  std::vector<std::int64_t> times;
  std::istringstream in(proc::slurp(path));
  for (long long ns = 0; in >> ns;) times.push_back(ns);
  return times;
}

// What the device holds on top of the output's own queue, by the way it is
// reached. PipeWire's ALSA plugin asks the graph for a cycle as long as
// the output's period, which the graph holds to its largest, 2048 frames,
// and holds two of them; so does a libpulse stream that asks for a long
// latency. The daemon's ALSA sink holds its configured latency, and plays
// into that plugin.
double device_latency_ms(const sound::Backend& backend, const sound::Server& server) {
  constexpr double kLongestCyclesMs = 2 * 2048 * 1000.0 / 48000;
  if (backend.hearing == sound::Hearing::alsa_sink)
    return sound::sink_latency_ms(server) + kLongestCyclesMs;
  if (std::string(backend.client_api) == "alsa" ||
      backend.overrides.contains("PULSE_LATENCY_MSEC")) {
    return kLongestCyclesMs;
  }
  return 0;
}

TEST_P(Lead, EachRequestReturnsAtMostTheLeadBeforeItsToneIsHeard) {
  const proc::TempDir dir;
  const std::string log = dir / "returned";
  proc::Env env = this->env();
  env["TONES_RETURN_LOG"] = log;
  const std::vector<recorder::Request> made = requests();
  const sound::Take take = sound::record(server(), expected::making(TONE_REQUESTS, made), env);
  sound::expect_clean_exit(take.outcome);
  const std::vector<analysis::Tone> tones = expected::heard(made);
  const analysis::Report report =
      analysis::check(take.recording, tones, expected::kStaircaseTolerance);
  ASSERT_TRUE(report.faults.empty()) << analysis::listed(report);
  const std::vector<std::int64_t> returned = read_times(log);
  ASSERT_EQ(returned.size(), made.size());

  // Each tone ends where the score puts it after the first sound, which the
  // check above holds to within a millisecond. The recording's place at the
  // start is known to within a cycle of the recorder's.
  const double started_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(take.started_at.time_since_epoch())
          .count());
  double ends_ms = report.onset_ms - take.started_ms;
  double least = 1e9;
  double most = -1e9;
  double first = 0;
  for (std::size_t i = 0; i < made.size(); ++i) {
    ends_ms += made[i].duration;
    const double lead = ends_ms - (static_cast<double>(returned[i]) - started_ns) / 1e6;
    if (i == 0) first = lead;
    // The start, before the first lead is heard, waits on the server.
    if (ends_ms - (report.onset_ms - take.started_ms) < 2 * expected::kLeadMs) continue;
    least = std::min(least, lead);
    most = std::max(most, lead);
  }
  const double device = device_latency_ms(GetParam(), server());
  std::printf("%s: lead %.1f to %.1f ms once playing, first request %.1f ms; device %.1f ms\n",
              GetParam().name, least, most, first, device);
  EXPECT_GE(least, 0) << "a request returned after its tone was heard";
  // The recording's place at the start may put the tones a cycle early.
  EXPECT_LE(most, expected::kLeadMs + device + sound::kCycleMs);
}

INSTANTIATE_TEST_SUITE_P(Paths, Lead, ::testing::ValuesIn(sound::every_path()),
                         [](const auto& test) { return std::string(test.param.name); });
INSTANTIATE_TEST_SUITE_P(Long, Lead, ::testing::ValuesIn(sound::long_latencies()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
