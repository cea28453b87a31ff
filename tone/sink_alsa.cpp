// Output straight through ALSA, for machines with no sound server.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "alsa_library.h"
#include "alsa_lookup.h"
#include "alsa_negotiation.h"
#include "alsa_writer.h"
#include "pulse_library.h"
#include "sink.h"

namespace tone {
namespace {

// alsa-lib reports its errors on stderr by default; the programs print nothing.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// Where ALSA's configuration may load libpulse, its log is turned off
// first, as for our own use of it. Looked up once, by the first open.
void quiet_what_alsa_may_load() {
  static const bool may = alsa_may_load_libpulse(environment_variable);
  if (may) quiet_libpulse();
}

// Silence a card's run ends on: a card plays from what it fetched ahead of
// the position it reports, and stopping it loses that, some 24 ms of the
// emulated card's (docs/measured.md).
constexpr unsigned kTailMs = 30;

// Silence a card's stream starts on, at most: dmix places a new stream
// where it reads the card's position, and loses what the card fetches
// before the stream is mixed in, a few ms of the first tone on a busy
// machine (docs/measured.md). A period of it, 21 ms on dmix, is lost instead.
constexpr unsigned kLeadInMs = 25;

class AlsaSink final : public Sink {
 public:
  ~AlsaSink() override {
    if (pcm_ != nullptr) snd_.pcm_close(pcm_);
  }

  bool open() {
    if (!snd_.load()) return false;
    snd_.lib_error_set_handler(quiet);
    quiet_what_alsa_may_load();
    // Non-blocking, so that a stalled device can only cost us a bounded wait.
    if (snd_.pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return false;
    }
    const std::optional<DeviceSetup> setup = negotiate(snd_, pcm_);
    if (!setup) return false;
    device_ = *setup;
    writer_.emplace(snd_, pcm_, device_);
    // A sound server's plugin hands the server all it takes, and the server
    // plays it out whatever the plugin does next. The card's own device
    // starts where our first write does, so only a plugin between may lose it.
    const snd_pcm_type_t type = snd_.pcm_type(pcm_);
    server_plugin_ = type == SND_PCM_TYPE_IOPLUG;
    if (!server_plugin_ && type != SND_PCM_TYPE_HW) {
      lead_in_ =
          std::min<std::size_t>(device_.period, std::size_t{device_.rate} * kLeadInMs / 1000);
    }
    chunk_.resize(device_.period);
    if (device_.encoding.format != SND_PCM_FORMAT_S16 || device_.channels != 1) {
      encoded_.resize(std::size_t{device_.period} * device_.frame_bytes());
    }
    return snd_.pcm_prepare(pcm_) >= 0;
  }

  unsigned rate() const override { return device_.rate; }

  // The synth's mono S16 goes to the device as it is where the device takes
  // that, and is laid out as the device takes it otherwise.
  Outcome play(SquareSynth& synth, std::size_t& frames, Patience& patience) override {
    if (lead_in_ > 0) {
      if (const Outcome led = write_silence(std::exchange(lead_in_, 0), patience);
          led != Outcome::done) {
        return led;
      }
    }
    while (frames > 0) {
      const std::size_t count = std::min(frames, chunk_.size());
      synth.render(chunk_.data(), count);
      std::size_t left = count;
      const Outcome written = writer_->write(encoded(count), left, patience);
      frames -= count - left;
      if (written != Outcome::done) return written;
    }
    return Outcome::done;
  }

  // Waits for every frame to leave our buffer, then for the device's delay
  // to run out, and stops it. snd_pcm_drain is not used: alsa-lib calls a
  // plugin's drain even on a non-blocking handle, and a sound server's
  // plugin waits there, unbounded, for a server that may never answer.
  void drain(Patience& patience) override {
    // A card's run ends on kTailMs of silence, which it may lose as it
    // stops; a server's would only wait longer for it. A device that does
    // not silence its ring ends on silence to the end of a period too: a
    // card that plays whole periods then plays none of what its ring held.
    const std::uint64_t period = device_.period;
    const std::uint64_t tail = server_plugin_ ? 0 : std::uint64_t{device_.rate} * kTailMs / 1000;
    const std::uint64_t to_period =
        device_.ring_silenced ? 0 : (period - (writer_->written() + tail) % period) % period;
    for (std::uint64_t left = to_period + tail; left > 0;) {
      const auto frames = static_cast<std::size_t>(std::min(left, period));
      left -= frames;
      if (write_silence(frames, patience) != Outcome::done) {
        snd_.pcm_drop(pcm_);
        return;
      }
    }
    // Fewer frames than the start threshold were written: start them.
    if (snd_.pcm_state(pcm_) == SND_PCM_STATE_PREPARED && snd_.pcm_start(pcm_) < 0) return;
    // A card stops once it has played its buffer out. A sound server's
    // plugin reports an underrun as soon as it has handed the server the
    // last frame, and plays on; its delay, reported afresh every cycle of
    // the server's, seldom reaches zero: wait out what it says then, once.
    snd_pcm_sframes_t delay = 0;
    if (writer_->played_out(patience) && snd_.pcm_delay(pcm_, &delay) == 0 && delay >= 0) {
      const Clock::time_point heard =
          Clock::now() +
          std::min<Clock::duration>(std::chrono::milliseconds(ms_for(delay, device_.rate)),
                                    Patience::kOutput);
      for (Clock::time_point now = Clock::now(); now < heard; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(heard - now).count();
        poll(nullptr, 0, static_cast<int>(std::min<decltype(left)>(left, Patience::kSliceMs)));
      }
    }
    snd_.pcm_drop(pcm_);
  }

 private:
  // `frames`, at most a period of them.
  Outcome write_silence(std::size_t frames, Patience& patience) {
    std::fill_n(chunk_.begin(), frames, std::int16_t{0});
    return writer_->write(encoded(frames), frames, patience);
  }

  // The first `frames` of the chunk, laid out as the device takes them.
  const unsigned char* encoded(std::size_t frames) {
    if (encoded_.empty()) return reinterpret_cast<const unsigned char*>(chunk_.data());
    device_.encoding.encode(chunk_.data(), frames, device_.channels, encoded_.data());
    return encoded_.data();
  }

  Alsa snd_;
  snd_pcm_t* pcm_ = nullptr;
  DeviceSetup device_;
  std::optional<AlsaWriter> writer_;    // once the device is set up
  bool server_plugin_ = false;          // a sound server's plugin, not a card
  std::size_t lead_in_ = 0;             // silence the first write starts on
  std::vector<std::int16_t> chunk_;     // as the synth renders it
  std::vector<unsigned char> encoded_;  // as the device takes it, unless that is the same
};

}  // namespace

Opened open_alsa_sink(Patience&) {
  auto sink = std::make_unique<AlsaSink>();
  if (!sink->open()) return {};
  return {std::move(sink)};
}

}  // namespace tone
