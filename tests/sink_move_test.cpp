// What a user's desktop does to a playing stream: a new default sink, or
// the sink it plays on removed (headphones unplugged) with another there.
// The server moves the stream, and a run keeps every tone through it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "expected.h"
#include "moved_from.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

struct Move {
  const char* name;
  // Moves the stream that plays on `from` to `to`, the server's own sink.
  void (*act)(const sound::Server& to, const sound::SecondSink& from);
};

bool pactl(const std::vector<std::string>& args, const proc::Env& env) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const proc::Outcome done = proc::run(argv, env, 5s);
  return done.exited && done.status == 0;
}

const Move kMoves[] = {
    {"default_changed",
     [](const sound::Server& to, const sound::SecondSink&) {
       EXPECT_TRUE(pactl({"set-default-sink", to.sink}, to.env));
     }},
    {"playing_sink_removed",
     [](const sound::Server& to, const sound::SecondSink& from) {
       EXPECT_TRUE(pactl({"unload-module", from.module}, to.env));
     }},
};

// The melody's tones without its rests, so that the move falls in sound.
std::vector<recorder::Request> score() {
  std::vector<recorder::Request> tones;
  for (const recorder::Request& r : expected::short_melody()) {
    if (r.frequency != 0) tones.push_back(r);
  }
  return tones;
}

// How much sound `recording` holds from its first, in ms.
double sound_ms(const analysis::Recording& recording) {
  const auto& x = recording.samples;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > 2000) return static_cast<double>(x.size() - i) * 1000 / recording.rate;
  }
  return 0;
}

double ms_between(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

class SinkMoves : public ThroughBackendOf<std::tuple<sound::Backend, Move>> {
 protected:
  const sound::Backend& backend() const override { return std::get<0>(GetParam()); }
};

TEST_P(SinkMoves, CostNoTone) {
  const Move& move = std::get<1>(GetParam());
  const std::vector<analysis::Tone> tones = expected::heard(score());
  const double total = analysis::score_ms(tones);
  // A take made again needs a sink to start on again: a removed one is gone.
  sound::made_again([&](int made) {
    // The run starts on a sink of its own, and its stream moves to the
    // server's, which the take records.
    const sound::SecondSink from = sound::add_sink(server(), "tones_first_" + std::to_string(made));
    sound::Listener first(from.server);
    // The run's sink is the default before the take's recorder is linked to
    // the server's: a recorder linked to the default follows it.
    EXPECT_TRUE(pactl({"set-default-sink", from.server.sink}, server().env));
    const sound::Take take = sound::record_once(
        server(), expected::making(TONE_REQUESTS, score()), env(),
        [&](proc::Background&) {
          // Within the melody's third tone, 0.8 to 2.4 s in.
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          while (sound_ms(first.heard()) < 1600 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(20ms);
          }
          sound::harm_begins();
          move.act(server(), from);
        },
        {}, sound::Harm::intended);
    first.stop();
    sound::expect_clean_exit(take.outcome);

    // Each sink heard a part of the score, back to back; what neither
    // heard is lost, what both heard came twice. PipeWire links and
    // unlinks the stream a channel at a time, and may play a cycle
    // between: that cycle, on one channel of two, counts as heard.
    moved_from::Edges one_channel;
    const analysis::Recording before = server().kind == sound::Kind::pipewire
                                           ? moved_from::with_one_channel_edges_whole(
                                                 first.heard(), sound::kCycleFrames, one_channel)
                                           : first.heard();
    const analysis::Report one = analysis::check(before, tones, expected::kMelodyTolerance);
    const analysis::Report two = analysis::check(take.recording, tones, expected::kMelodyTolerance);
    ASSERT_GE(one.onset_ms, 0) << "nothing heard before the move";
    ASSERT_GE(two.onset_ms, 0) << "nothing heard after the move";
    const double lost = total - one.span_ms - two.span_ms;
    const analysis::Report heard_first = analysis::check(
        before, analysis::between(tones, 0, one.span_ms), expected::kMelodyTolerance);
    const analysis::Report heard_then =
        analysis::check(take.recording, analysis::between(tones, total - two.span_ms, total),
                        expected::kMelodyTolerance);
    EXPECT_TRUE(heard_first.faults.empty()) << "before the move:" << analysis::listed(heard_first);
    EXPECT_TRUE(heard_then.faults.empty()) << "after the move:" << analysis::listed(heard_then);
    // The silence between, by the clock.
    const double silent = ms_between(first.known_at, take.started_at) +
                          (two.onset_ms - take.started_ms) -
                          (one.onset_ms + one.span_ms - first.known_ms);
    std::printf("%s, %s: moved %.1f ms into the score, %.1f ms lost, silent %.1f ms between%s%s\n",
                backend().name, move.name, one.span_ms, lost, silent,
                one_channel.start ? ", the first sink's first cycle on one channel" : "",
                one_channel.end ? ", the first sink's last cycle on one channel" : "");
    // A move costs a cycle or two of the graph; a stream made anew would
    // lose the lead. Each recording is placed to within a cycle.
    EXPECT_LE(std::abs(lost), 3 * sound::kCycleMs);
    EXPECT_LE(silent, 4 * sound::kCycleMs);
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, SinkMoves,
                         ::testing::Combine(::testing::ValuesIn(sound::backends()),
                                            ::testing::ValuesIn(kMoves)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) + "_" +
                                  std::get<1>(test.param).name;
                         });

}  // namespace
