#include "pulse_policy.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tone {
namespace {

constexpr std::uint32_t bytes_for_ms(unsigned ms) {
  return static_cast<std::uint32_t>(std::size_t{kPreferredRate} / 1000 * ms * kPulseFrameBytes);
}

// A third of the lead, from which a stream that ran dry plays on.
constexpr std::uint32_t kPrebufBytes = bytes_for_ms(kLeadMs / 3);

pa_buffer_attr buffer_attr(std::uint32_t prebuf) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes_for_ms(kLeadMs);
  attr.prebuf = prebuf;
  attr.minreq = bytes_for_ms(kLeadMs / 3);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

// The prebuffer the server granted the stream, which may not be what it
// asked for: the server plays it only once that much is there.
std::uint32_t granted_prebuf(const PulseConnection& connection) {
  const pa_buffer_attr* attr = connection.pa().stream_get_buffer_attr(connection.stream());
  return attr == nullptr ? 0 : attr->prebuf;
}

}  // namespace

Outcome ServerPolicy::learn(const PulseConnection& connection, Patience& patience) {
  pa_operation* info = connection.pa().context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* server, void* self) {
        auto& policy = *static_cast<ServerPolicy*>(self);
        policy.rewinds_ = server == nullptr || server->server_name == nullptr ||
                          std::strstr(server->server_name, "PipeWire") == nullptr;
        if (server != nullptr && server->default_sink_name != nullptr) {
          policy.default_sink_ = server->default_sink_name;
        }
      },
      this);
  return info != nullptr ? connection.complete(info, patience) : Outcome::lost;
}

void ServerPolicy::follow(const PulseConnection& connection) {
  // The daemon says so when its sink first reads the stream.
  connection.pa().stream_set_started_callback(
      connection.stream(),
      [](pa_stream*, void* self) { static_cast<ServerPolicy*>(self)->playing_ = true; }, this);
}

// A server that rewinds prebuffers only from the lead on; one that does not,
// from the start, so that it is never set up again while it plays.
pa_buffer_attr ServerPolicy::attr_at_connect() const {
  return buffer_attr(rewinds_ ? 0 : kPrebufBytes);
}

// The daemon rewinds its sink to play at once what comes before it plays a
// stream, and a monitor then loses the first tone's start: it gets the lead
// once it plays the stream, as it says unasked. The sink first plays out
// what it holds, which is no stall. A prebuffer granted unasked
// (PULSE_LATENCY_MSEC) starts the stream only once it is there, so the lead
// goes at once. docs/output.md has the whole of it.
Outcome ServerPolicy::wait_before_lead(const PulseConnection& connection, Patience& patience) {
  if (!rewinds_ || playing_ || granted_prebuf(connection) > 0) return Outcome::done;
  const PulseConnection::Timing timing = connection.timing(patience);
  if (timing.outcome != Outcome::done) return timing.outcome;
  patience.new_request(
      std::chrono::microseconds(timing.info->sink_usec + timing.info->transport_usec));
  return connection.wait_for([this] { return playing_; }, patience);
}

// From the lead on, the stream prebuffers: run dry (Ctrl-Z), it plays on
// where it stopped rather than behind, and hands its sink nothing, so that
// the daemon acknowledges its drain once all was played.
Outcome ServerPolicy::after_lead(const PulseConnection& connection) const {
  if (!rewinds_) return Outcome::done;
  const pa_buffer_attr attr = buffer_attr(kPrebufBytes);
  pa_operation* op =
      connection.pa().stream_set_buffer_attr(connection.stream(), &attr, nullptr, nullptr);
  if (op == nullptr) return Outcome::lost;
  connection.pa().operation_unref(op);  // what follows is answered after it
  return Outcome::done;
}

// The daemon's sink reads a fragment at a time and holds up to its
// configured latency: counted with what it holds, the queue may grow while
// the sink is low, so that it never runs dry for the next read. PipeWire
// says its graph holds nothing.
std::size_t ServerPolicy::room_within_lead(const pa_timing_info& timing) const {
  const std::int64_t queued = std::max<std::int64_t>(0, timing.write_index - timing.read_index);
  const pa_usec_t spare = rewinds_ && timing.configured_sink_usec > timing.sink_usec
                              ? timing.configured_sink_usec - timing.sink_usec
                              : 0;
  const auto limit = static_cast<std::int64_t>(kPulseLeadBytes +
                                               spare * kPreferredRate / 1000000 * kPulseFrameBytes);
  return static_cast<std::size_t>(std::max<std::int64_t>(0, limit - queued));
}

// The daemon plays a dry stream again by rewinding its sink over the
// silence it played in its place, but what a monitor or a plugin passed on
// is not taken back: what follows gets silence to rewind over, as long as
// all the sink may have rendered ahead.
Outcome ServerPolicy::after_running_dry(const PulseConnection& connection, Patience& patience,
                                        std::size_t& silence) const {
  if (!rewinds_) return Outcome::done;
  const PulseConnection::Timing timing = connection.timing(patience);
  if (timing.outcome != Outcome::done) return timing.outcome;
  const pa_usec_t sink = std::max(timing.info->sink_usec, timing.info->configured_sink_usec);
  silence =
      static_cast<std::size_t>((sink + timing.info->transport_usec) * kPreferredRate / 1000000 + 1);
  return Outcome::done;
}

}  // namespace tone
