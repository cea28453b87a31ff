// A connection to the sound server on libpulse's own main loop, with its
// one stream, and every wait on it bounded by the output's patience.
#pragma once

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
  // Makes the stream, which is then checked along with the connection.
  bool new_stream(const pa_sample_spec& spec);

  const Pulse& pa() const { return pa_; }
  pa_context* context() const { return context_; }
  pa_stream* stream() const { return stream_; }

  // False, and the output lost, when the server is gone.
  bool healthy(Patience& patience) const;
  // Runs one round of the main loop, waiting at most what `patience` allows,
  // and at most `at_most_ms`.
  bool iterate(Patience& patience, int at_most_ms = Patience::kSliceMs) const;
  // Reads what the server has said so far, without waiting, in at most
  // 64 rounds of the main loop.
  void hear() const;
  // Waits, as `patience` allows, for `op` to end, and lets it go.
  bool complete(pa_operation* op, Patience& patience) const;
  // The server's latest indices and latency for the stream, or null.
  const pa_timing_info* timing_info(Patience& patience) const;

  template <typename Done>
  bool wait_for(Done done, Patience& patience) const {
    while (!done()) {
      if (!healthy(patience) || !iterate(patience)) return false;
    }
    return true;
  }

  // A call into libpulse failed: the connection or the stream is gone.
  static bool fail(Patience& patience) {
    patience.lost();
    return false;
  }

 private:
  const Pulse& pa_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

}  // namespace tone
