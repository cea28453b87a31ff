// The tone output of a run: the first request opens one stream, which then
// carries every tone of the run and drains at exit. A stream lost on the
// way is replaced by one to whatever output is there next, within the
// output's patience, and the run plays on where it stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "patience.h"
#include "sink.h"
#include "square_synth.h"

namespace tone {

class Output {
 public:
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  static Output& instance();

  // Plays one request; nonzero when it was honoured.
  int beep(std::uint32_t frequency, std::uint32_t duration);

 private:
  Output() = default;

  // The first output of kOpeners that opens, or null. At the run's first
  // request each gets a budget of its own.
  std::unique_ptr<Sink> open_sink(bool first_request);
  // Looks for an output in place of a lost one until one opens or the
  // patience runs out, and readies the synth for it: `frames` of
  // `frequency` are still to play.
  bool reopen(std::uint32_t frequency, std::uint64_t& frames);

  bool opened_ = false;
  Patience patience_;
  std::unique_ptr<Sink> sink_;
  std::optional<SquareSynth> synth_;
};

}  // namespace tone
