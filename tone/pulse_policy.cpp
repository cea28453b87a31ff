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
        static_cast<ServerPolicy*>(self)->rewinds_ =
            server == nullptr || server->server_name == nullptr ||
            std::strstr(server->server_name, "PipeWire") == nullptr;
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

// A server that rewinds plays the stream from the moment it is connected,
// silence until the first tones arrive, and prebuffers only from the lead
// on; one that does not prebuffers from the start, and so is never set up
// again while it plays.
pa_buffer_attr ServerPolicy::attr_at_connect() const {
  return buffer_attr(rewinds_ ? 0 : kPrebufBytes);
}

// Sound that reaches a server before it plays a stream makes PulseAudio
// rewind its sink so that the stream is heard at once, and whatever a
// sink's monitor had already passed on of what it rewinds over is lost
// there: the start of the first tone. So a server that may rewind gets the
// lead once it has begun to play the stream. PipeWire's never rewinds, and
// would play the lead a whole cycle later for the wait.
//
// A sink reads a new stream only once it has played what it already holds,
// up to 2 s that an idle null sink rendered ahead: that wait is no stall.
// Given up, it would cost the lead, and with it the prebuffering that the
// drain's acknowledgement needs. The daemon says unasked when it plays the
// stream, so the wait need not ask it again and again.
//
// A server may grant a prebuffer the stream did not ask for (libpulse asks
// for its default where PULSE_LATENCY_MSEC is set): it then plays the stream
// only once that much is there, so the lead goes at once.
Outcome ServerPolicy::wait_before_lead(const PulseConnection& connection, Patience& patience) {
  if (!rewinds_ || playing_ || granted_prebuf(connection) > 0) return Outcome::done;
  const PulseConnection::Timing timing = connection.timing(patience);
  if (timing.outcome != Outcome::done) return timing.outcome;
  patience.new_request(
      std::chrono::microseconds(timing.info->sink_usec + timing.info->transport_usec));
  return connection.wait_for([this] { return playing_; }, patience);
}

// From the lead on, the stream prebuffers: once it runs dry, as when the
// program was stopped (Ctrl-Z) for longer than the lead, the server stops
// its read index and plays the stream again where it stopped once a third
// of the lead is there. With none, it would play on through silence, and
// what came next would land behind where it plays. A prebuffering stream
// also hands its sink nothing once it is dry, so PulseAudio acknowledges
// its drain once the last of it is played: with silence handed over, a sink
// that rewinds (a null sink) kept it to rewind over and never did. The
// drain itself lifts the prebuffering.
Outcome ServerPolicy::after_lead(const PulseConnection& connection) const {
  if (!rewinds_) return Outcome::done;
  const pa_buffer_attr attr = buffer_attr(kPrebufBytes);
  pa_operation* op =
      connection.pa().stream_set_buffer_attr(connection.stream(), &attr, nullptr, nullptr);
  if (op == nullptr) return Outcome::lost;
  connection.pa().operation_unref(op);  // what follows is answered after it
  return Outcome::done;
}

// The daemon's sink holds between a fragment less than its configured
// latency and all of it, and reads from the stream a fragment at a time:
// counted with what it holds, the stream may queue more than the lead while
// the sink is low, and never runs dry for the sink's next read. PipeWire
// says its graph holds nothing, whatever latency it configured, and takes a
// cycle at a time, far less than the lead.
std::size_t ServerPolicy::room_within_lead(const pa_timing_info& timing) const {
  const std::int64_t queued = std::max<std::int64_t>(0, timing.write_index - timing.read_index);
  const pa_usec_t spare = rewinds_ && timing.configured_sink_usec > timing.sink_usec
                              ? timing.configured_sink_usec - timing.sink_usec
                              : 0;
  const auto limit = static_cast<std::int64_t>(kPulseLeadBytes +
                                               spare * kPreferredRate / 1000000 * kPulseFrameBytes);
  return static_cast<std::size_t>(std::max<std::int64_t>(0, limit - queued));
}

// PulseAudio plays a stream that ran dry again by rewinding its sink over
// the silence it played in the stream's place, as far as the sink's
// latency. What the sink had already passed on (to a monitor, a sound
// server's ALSA plugin) is not taken back, so the start of what follows
// would be lost there: it gets silence as long as the sink's latency to
// rewind over, the whole of what the sink is configured to hold, since it
// may have rendered that far ahead when it rewinds, not only what it held
// when asked.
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
