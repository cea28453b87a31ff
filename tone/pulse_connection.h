// A connection to the sound server on libpulse's own main loop, with its
// one stream, and every wait on it bounded by the output's patience.
#pragma once

#include "outcome.h"
#include "patience.h"
#include "pulse_library.h"

namespace tone {

class PulseConnection {
 public:
  // `pa`, loaded, must outlive the connection.
  explicit PulseConnection(const Pulse& pa) : pa_(pa) {}
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();

  // Asks for the server, never starting one on the user's behalf: false
  // when it cannot even ask, or no server takes the connection at once.
  bool request();
  // Makes the stream, which is then checked along with the connection, in
  // place of one that failed.
  bool new_stream(const pa_sample_spec& spec);

  const Pulse& pa() const { return pa_; }
  pa_context* context() const { return context_; }
  pa_stream* stream() const { return stream_; }

  // Lost where the connection or its stream failed: the server is gone.
  Outcome healthy() const;
  // Runs one round of the main loop, waiting at most what `patience`
  // allows, and at most `at_most_ms`.
  Outcome iterate(Patience& patience, int at_most_ms = Patience::kSliceMs) const;
  // Reads what the server has said so far, without waiting, in at most 64
  // rounds of the main loop.
  void hear() const;
  // Waits for `op` to end, and lets it go.
  Outcome complete(pa_operation* op, Patience& patience) const;

  // The server's latest indices and latency for the stream, where done.
  struct Timing {
    Outcome outcome;
    const pa_timing_info* info;
  };
  Timing timing(Patience& patience) const;

  template <typename Done>
  Outcome wait_for(Done done, Patience& patience) const {
    while (!done()) {
      if (const Outcome health = healthy(); health != Outcome::done) return health;
      if (const Outcome round = iterate(patience); round != Outcome::done) return round;
    }
    return Outcome::done;
  }

 private:
  const Pulse& pa_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

}  // namespace tone
