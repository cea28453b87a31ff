// How much the stream to the sound server may queue, by the server's word,
// and how long a write waits for room: within the lead beside what the
// sink holds, where the server would take more (a sink of long latency,
// PULSE_LATENCY_MSEC), and with a suspended sink waited out as no stall.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outcome.h"
#include "patience.h"
#include "pulse_connection.h"
#include "pulse_policy.h"

namespace tone {

class PulseQueue {
 public:
  // Both must outlive the queue.
  PulseQueue(const PulseConnection& connection, const ServerPolicy& policy)
      : connection_(connection), policy_(policy) {}

  // Grows `writable` while the sink is suspended to what the lead and the
  // sink may hold together: resumed, a sink may take at once all it is
  // configured to hold, more than the server lets the stream queue, and
  // run it dry (docs/faults.md).
  Outcome room_while_suspended(std::size_t& writable, Patience& patience);
  // One round of the main loop, at most `at_most_ms`.
  Outcome wait_for_room(Patience& patience, int at_most_ms = Patience::kSliceMs);
  // Cuts `bytes` to what keeps the queue within the lead where the server
  // would take more, and to 0 after waiting where that is too little to be
  // worth a write.
  Outcome hold_to_lead(std::size_t& bytes, Patience& patience);
  // How long what is queued and the sink's latency take to be heard.
  Patience::Duration queued(Patience& patience) const;

 private:
  const PulseConnection& connection_;
  const ServerPolicy& policy_;
  bool asked_to_play_ = false;  // a queue the server held back, not yet seen playing
  std::int64_t played_ = 0;     // the server's read index, last asked
};

}  // namespace tone
