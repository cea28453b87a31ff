#include "pulse_queue.h"

#include <algorithm>
#include <chrono>

namespace tone {
namespace {

// Held to the lead, the stream is refilled once a third of it is played.
constexpr std::size_t kRefillBytes = kPulseLeadBytes / 3;

}  // namespace

Outcome PulseQueue::room_while_suspended(std::size_t& writable, Patience& patience) {
  if (connection_.pa().stream_is_suspended(connection_.stream()) != 1) return Outcome::done;
  const PulseConnection::Timing timing = connection_.timing(patience);
  if (timing.outcome != Outcome::done) return timing.outcome;
  writable = std::max(writable, policy_.room_within_lead(*timing.info));
  return Outcome::done;
}

// A suspended sink reads nothing until it is resumed (pasuspender, a device
// held elsewhere): while the server says so and still answers, the wait is
// no stall, as for a program stopped (Ctrl-Z).
Outcome PulseQueue::wait_for_room(Patience& patience, int at_most_ms) {
  if (connection_.pa().stream_is_suspended(connection_.stream()) == 1) {
    patience.excuse_next_ms(at_most_ms);
  }
  return connection_.iterate(patience, at_most_ms);
}

Outcome PulseQueue::hold_to_lead(std::size_t& bytes, Patience& patience) {
  const Pulse& pa = connection_.pa();
  pa_stream* stream = connection_.stream();
  const pa_buffer_attr* attr = pa.stream_get_buffer_attr(stream);
  if (attr == nullptr || attr->tlength <= kPulseLeadBytes) return Outcome::done;
  const PulseConnection::Timing timing = connection_.timing(patience);
  if (timing.outcome != Outcome::done) return timing.outcome;
  if (timing.info->read_index > played_) {
    played_ = timing.info->read_index;
    patience.progressed();
  }
  // Playing again, the stream may stop once more (a pause, a suspension).
  if (timing.info->playing) asked_to_play_ = false;
  const std::size_t room = policy_.room_within_lead(*timing.info);
  const std::size_t worth = std::min(bytes, kRefillBytes);
  if (room >= worth) {
    bytes = std::min(bytes, room);
    return Outcome::done;
  }
  bytes = 0;
  // A server that prebuffers more than the lead would never play it.
  if (!timing.info->playing && !asked_to_play_) {
    pa_operation* op = pa.stream_trigger(stream, nullptr, nullptr);
    if (op == nullptr) return Outcome::lost;
    pa.operation_unref(op);
    asked_to_play_ = true;
  }
  // Until that much is played, and no sooner than an eighth of the lead: a
  // server plays a cycle at a time, and the queue holds over twice that.
  const std::size_t per_ms = kPulseLeadBytes / kLeadMs;
  const auto until_ms = static_cast<int>((worth - room + per_ms - 1) / per_ms);
  return wait_for_room(patience, std::max(until_ms, static_cast<int>(kLeadMs / 8)));
}

Patience::Duration PulseQueue::queued(Patience& patience) const {
  const PulseConnection::Timing timing = connection_.timing(patience);
  if (timing.outcome != Outcome::done) return Patience::Duration::zero();
  const std::int64_t bytes =
      std::max<std::int64_t>(0, timing.info->write_index - timing.info->read_index);
  const auto per_second = static_cast<std::int64_t>(kPreferredRate * kPulseFrameBytes);
  return std::chrono::microseconds(timing.info->sink_usec) +
         std::chrono::microseconds(timing.info->transport_usec) +
         std::chrono::microseconds(bytes * 1000000 / per_second);
}

}  // namespace tone
