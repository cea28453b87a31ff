// Output straight through ALSA, for machines with no sound server.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "sink.h"

namespace tone {
namespace {

// alsa-lib reports its errors on stderr by default; the programs print nothing.
void quiet(const char*, int, const char*, int, const char*, ...) {}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

class AlsaSink final : public Sink {
 public:
  ~AlsaSink() override {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }

  bool open() {
    snd_lib_error_set_handler(quiet);
    // Non-blocking, so that a stalled device can only cost us a bounded wait.
    if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return false;
    }
    return set_hw_params() && set_sw_params() && snd_pcm_prepare(pcm_) >= 0;
  }

  unsigned rate() const override { return rate_; }

  bool play(SquareSynth& synth, std::size_t frames, Clock::time_point deadline) override {
    while (frames > 0) {
      const std::size_t count = std::min(frames, chunk_.size());
      synth.render(chunk_.data(), count);
      if (!write_all(chunk_.data(), count, deadline)) return false;
      frames -= count;
    }
    return true;
  }

  void drain(Clock::time_point deadline) override {
    int err = snd_pcm_drain(pcm_);
    if (err != -EAGAIN) return;
    // Non-blocking drain: poll until the device leaves the draining state.
    while (snd_pcm_state(pcm_) == SND_PCM_STATE_DRAINING) {
      const int wait = ms_until(deadline);
      if (wait == 0) return;
      err = snd_pcm_wait(pcm_, std::min(wait, 10));
      if (err < 0 && err != -EPIPE) return;
    }
  }

 private:
  bool set_hw_params() {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned buffer_us = 4 * kLeadMs * 1000 / 3;
    unsigned period_us = kLeadMs * 1000 / 3;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate_, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, &dir) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, &dir) < 0 ||
        snd_pcm_hw_params(pcm_, hw) < 0 ||
        snd_pcm_hw_params_get_period_size(hw, &period_, &dir) < 0) {
      return false;
    }
    chunk_.resize(period_);
    return true;
  }

  bool set_sw_params() {
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Start at the first period, not once the buffer is full, so that the
    // first tone is not held back and a short tone is not delayed.
    return snd_pcm_sw_params_current(pcm_, sw) >= 0 &&
           snd_pcm_sw_params_set_start_threshold(pcm_, sw, period_) >= 0 &&
           snd_pcm_sw_params_set_avail_min(pcm_, sw, period_) >= 0 &&
           snd_pcm_sw_params(pcm_, sw) >= 0;
  }

  bool write_all(const std::int16_t* data, std::size_t frames, Clock::time_point deadline) {
    while (frames > 0) {
      const int wait = ms_until(deadline);
      if (wait == 0) return false;
      const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, data, frames);
      if (written > 0) {
        recovered_ = false;
        data += written;
        frames -= static_cast<std::size_t>(written);
        continue;
      }
      if (written == 0 || written == -EAGAIN) {
        const int ready = snd_pcm_wait(pcm_, wait);
        if (ready == 0) return false;  // timed out: the device has stalled
        if (ready > 0 || recover(ready)) continue;
        return false;
      }
      if (!recover(static_cast<int>(written))) return false;
    }
    return true;
  }

  // Underruns and suspends are survivable; anything else ends the stream.
  bool recover(int err) {
    if (err != -EPIPE && err != -ESTRPIPE && err != -EINTR) return false;
    // A device that fails again before taking a single frame is gone (a
    // sound server's plugin reports its server's death as an underrun).
    if (err != -EINTR && recovered_) return false;
    recovered_ = err != -EINTR;
    return snd_pcm_recover(pcm_, err, 1) >= 0;
  }

  snd_pcm_t* pcm_ = nullptr;
  unsigned rate_ = kPreferredRate;
  snd_pcm_uframes_t period_ = 0;
  bool recovered_ = false;  // since the last frame was taken
  std::vector<std::int16_t> chunk_;
};

}  // namespace

std::unique_ptr<Sink> open_alsa_sink() {
  auto sink = std::make_unique<AlsaSink>();
  if (!sink->open()) return nullptr;
  return sink;
}

}  // namespace tone
