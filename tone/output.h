// The tone output of a run: the first request opens one stream, which then
// carries every tone of the run and drains at exit.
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

  // The sound server first, plain ALSA where none is there.
  void open();

  bool opened_ = false;
  Patience patience_;
  std::unique_ptr<Sink> sink_;
  std::optional<SquareSynth> synth_;
};

}  // namespace tone
