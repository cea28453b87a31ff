// Output straight through ALSA, for machines with no sound server.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "library.h"
#include "sink.h"

namespace tone {
namespace {

// What this output uses of alsa-lib, resolved when the output opens.
struct Alsa {
  decltype(&snd_lib_error_set_handler) lib_error_set_handler = nullptr;
  decltype(&snd_pcm_avail) pcm_avail = nullptr;
  decltype(&snd_pcm_close) pcm_close = nullptr;
  decltype(&snd_pcm_delay) pcm_delay = nullptr;
  decltype(&snd_pcm_drop) pcm_drop = nullptr;
  decltype(&snd_pcm_hw_params) pcm_hw_params = nullptr;
  decltype(&snd_pcm_hw_params_any) pcm_hw_params_any = nullptr;
  decltype(&snd_pcm_hw_params_copy) pcm_hw_params_copy = nullptr;
  decltype(&snd_pcm_hw_params_free) pcm_hw_params_free = nullptr;
  decltype(&snd_pcm_hw_params_get_buffer_size) pcm_hw_params_get_buffer_size = nullptr;
  decltype(&snd_pcm_hw_params_get_period_size) pcm_hw_params_get_period_size = nullptr;
  decltype(&snd_pcm_hw_params_malloc) pcm_hw_params_malloc = nullptr;
  decltype(&snd_pcm_hw_params_set_access) pcm_hw_params_set_access = nullptr;
  decltype(&snd_pcm_hw_params_set_buffer_time_near) pcm_hw_params_set_buffer_time_near = nullptr;
  decltype(&snd_pcm_hw_params_set_channels_near) pcm_hw_params_set_channels_near = nullptr;
  decltype(&snd_pcm_hw_params_set_format) pcm_hw_params_set_format = nullptr;
  decltype(&snd_pcm_hw_params_set_period_time_near) pcm_hw_params_set_period_time_near = nullptr;
  decltype(&snd_pcm_hw_params_set_rate_near) pcm_hw_params_set_rate_near = nullptr;
  decltype(&snd_pcm_hw_params_set_rate_resample) pcm_hw_params_set_rate_resample = nullptr;
  decltype(&snd_pcm_hw_params_test_format) pcm_hw_params_test_format = nullptr;
  decltype(&snd_pcm_open) pcm_open = nullptr;
  decltype(&snd_pcm_prepare) pcm_prepare = nullptr;
  decltype(&snd_pcm_recover) pcm_recover = nullptr;
  decltype(&snd_pcm_start) pcm_start = nullptr;
  decltype(&snd_pcm_state) pcm_state = nullptr;
  decltype(&snd_pcm_sw_params) pcm_sw_params = nullptr;
  decltype(&snd_pcm_sw_params_current) pcm_sw_params_current = nullptr;
  decltype(&snd_pcm_sw_params_free) pcm_sw_params_free = nullptr;
  decltype(&snd_pcm_sw_params_malloc) pcm_sw_params_malloc = nullptr;
  decltype(&snd_pcm_sw_params_set_avail_min) pcm_sw_params_set_avail_min = nullptr;
  decltype(&snd_pcm_sw_params_set_start_threshold) pcm_sw_params_set_start_threshold = nullptr;
  decltype(&snd_pcm_wait) pcm_wait = nullptr;
  decltype(&snd_pcm_writei) pcm_writei = nullptr;

  bool load() {
    void* library = open_library("libasound.so.2");
    return library != nullptr &&
           bind(library, lib_error_set_handler, "snd_lib_error_set_handler") &&
           bind(library, pcm_avail, "snd_pcm_avail") && bind(library, pcm_close, "snd_pcm_close") &&
           bind(library, pcm_delay, "snd_pcm_delay") && bind(library, pcm_drop, "snd_pcm_drop") &&
           bind(library, pcm_hw_params, "snd_pcm_hw_params") &&
           bind(library, pcm_hw_params_any, "snd_pcm_hw_params_any") &&
           bind(library, pcm_hw_params_copy, "snd_pcm_hw_params_copy") &&
           bind(library, pcm_hw_params_free, "snd_pcm_hw_params_free") &&
           bind(library, pcm_hw_params_get_buffer_size, "snd_pcm_hw_params_get_buffer_size") &&
           bind(library, pcm_hw_params_get_period_size, "snd_pcm_hw_params_get_period_size") &&
           bind(library, pcm_hw_params_malloc, "snd_pcm_hw_params_malloc") &&
           bind(library, pcm_hw_params_set_access, "snd_pcm_hw_params_set_access") &&
           bind(library, pcm_hw_params_set_buffer_time_near,
                "snd_pcm_hw_params_set_buffer_time_near") &&
           bind(library, pcm_hw_params_set_channels_near, "snd_pcm_hw_params_set_channels_near") &&
           bind(library, pcm_hw_params_set_format, "snd_pcm_hw_params_set_format") &&
           bind(library, pcm_hw_params_set_period_time_near,
                "snd_pcm_hw_params_set_period_time_near") &&
           bind(library, pcm_hw_params_set_rate_near, "snd_pcm_hw_params_set_rate_near") &&
           bind(library, pcm_hw_params_set_rate_resample, "snd_pcm_hw_params_set_rate_resample") &&
           bind(library, pcm_hw_params_test_format, "snd_pcm_hw_params_test_format") &&
           bind(library, pcm_open, "snd_pcm_open") &&
           bind(library, pcm_prepare, "snd_pcm_prepare") &&
           bind(library, pcm_recover, "snd_pcm_recover") &&
           bind(library, pcm_start, "snd_pcm_start") && bind(library, pcm_state, "snd_pcm_state") &&
           bind(library, pcm_sw_params, "snd_pcm_sw_params") &&
           bind(library, pcm_sw_params_current, "snd_pcm_sw_params_current") &&
           bind(library, pcm_sw_params_free, "snd_pcm_sw_params_free") &&
           bind(library, pcm_sw_params_malloc, "snd_pcm_sw_params_malloc") &&
           bind(library, pcm_sw_params_set_avail_min, "snd_pcm_sw_params_set_avail_min") &&
           bind(library, pcm_sw_params_set_start_threshold,
                "snd_pcm_sw_params_set_start_threshold") &&
           bind(library, pcm_wait, "snd_pcm_wait") && bind(library, pcm_writei, "snd_pcm_writei");
  }
};

// A sample format that a device may take, and how a chunk of our samples
// becomes it, copied to each of `channels`.
struct Encoding {
  snd_pcm_format_t format;
  unsigned bytes;
  void (*encode)(const std::int16_t* in, std::size_t frames, unsigned channels, unsigned char* out);
};

// One loop per format, so that the conversion and the copies inline.
template <typename Sample, Sample (*convert)(std::int16_t)>
void encode_as(const std::int16_t* in, std::size_t frames, unsigned channels, unsigned char* out) {
  for (std::size_t i = 0; i < frames; ++i) {
    const Sample sample = convert(in[i]);
    for (unsigned c = 0; c < channels; ++c, out += sizeof sample) {
      std::memcpy(out, &sample, sizeof sample);
    }
  }
}

using Bytes3 = std::array<unsigned char, 3>;

std::int16_t as_s16(std::int16_t s) { return s; }
std::int32_t as_s32(std::int16_t s) { return std::int32_t{s} * 65536; }
std::int32_t as_s24(std::int16_t s) { return std::int32_t{s} * 256; }
float as_float(std::int16_t s) { return static_cast<float>(s) / 32768.0F; }
double as_float64(std::int16_t s) { return static_cast<double>(s) / 32768.0; }
unsigned char as_u8(std::int16_t s) {
  return static_cast<unsigned char>((std::int32_t{s} + 32768) >> 8);
}
Bytes3 as_s24_3(std::int16_t s) {
  const auto v = static_cast<std::uint32_t>(std::int32_t{s} * 256);
  const bool little = std::endian::native == std::endian::little;
  Bytes3 out{};
  for (unsigned i = 0; i < 3; ++i) {
    out[little ? i : 2 - i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return out;
}

// The entry for `format`, whose samples are `Sample`s made by `convert`.
template <typename Sample, Sample (*convert)(std::int16_t)>
constexpr Encoding encoding(snd_pcm_format_t format) {
  return {format, sizeof(Sample), encode_as<Sample, convert>};
}

// What cards commonly take, in the order we prefer: S16 as the synth
// makes it, then wider integers, then float; each in native byte order.
constexpr std::array<Encoding, 7> kEncodings{{
    encoding<std::int16_t, as_s16>(SND_PCM_FORMAT_S16),
    encoding<std::int32_t, as_s32>(SND_PCM_FORMAT_S32),
    encoding<Bytes3, as_s24_3>(std::endian::native == std::endian::little ? SND_PCM_FORMAT_S24_3LE
                                                                          : SND_PCM_FORMAT_S24_3BE),
    encoding<std::int32_t, as_s24>(SND_PCM_FORMAT_S24),
    encoding<float, as_float>(SND_PCM_FORMAT_FLOAT),
    encoding<double, as_float64>(SND_PCM_FORMAT_FLOAT64),
    encoding<unsigned char, as_u8>(SND_PCM_FORMAT_U8),
}};

// alsa-lib reports its errors on stderr by default; the programs print nothing.
void quiet(const char*, int, const char*, int, const char*, ...) {}

class AlsaSink final : public Sink {
 public:
  ~AlsaSink() override {
    if (pcm_ != nullptr) snd_.pcm_close(pcm_);
  }

  bool open() {
    if (!snd_.load()) return false;
    snd_.lib_error_set_handler(quiet);
    // Non-blocking, so that a stalled device can only cost us a bounded wait.
    if (snd_.pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return false;
    }
    return set_hw_params() && set_sw_params() && snd_.pcm_prepare(pcm_) >= 0;
  }

  unsigned rate() const override { return rate_; }

  // The synth's mono S16 goes to the device as it is where the device takes
  // that, and is laid out as the device takes it otherwise.
  bool play(SquareSynth& synth, std::size_t frames, Patience& patience) override {
    while (frames > 0) {
      const std::size_t count = std::min(frames, chunk_.size());
      synth.render(chunk_.data(), count);
      const void* data = chunk_.data();
      if (!device_.empty()) {
        encoding_.encode(chunk_.data(), count, channels_, device_.data());
        data = device_.data();
      }
      if (!write_all(static_cast<const unsigned char*>(data), count, patience)) return false;
      frames -= count;
    }
    return true;
  }

  // Waits for every frame to leave our buffer, then for the device's delay
  // to run out, and stops it. snd_pcm_drain is not used: alsa-lib calls a
  // plugin's drain even on a non-blocking handle, and a sound server's
  // plugin waits there, unbounded, for a server that may never answer.
  void drain(Patience& patience) override {
    // Fewer frames than the start threshold were written: start them.
    if (snd_.pcm_state(pcm_) == SND_PCM_STATE_PREPARED && snd_.pcm_start(pcm_) < 0) return;
    // A card stops once it has played its buffer out. A sound server's
    // plugin reports an underrun as soon as it has handed the server the
    // last frame, and plays on; its delay, reported afresh every cycle of
    // the server's, seldom reaches zero: wait out what it says then, once.
    snd_pcm_sframes_t delay = 0;
    if (empty_buffer(patience) && snd_.pcm_delay(pcm_, &delay) == 0 && delay >= 0) {
      const Clock::time_point heard =
          Clock::now() +
          std::min<Clock::duration>(std::chrono::milliseconds(ms_for(delay)), Patience::kOutput);
      for (Clock::time_point now = Clock::now(); now < heard; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(heard - now).count();
        poll(nullptr, 0, static_cast<int>(std::min<decltype(left)>(left, Patience::kSliceMs)));
      }
    }
    snd_.pcm_drop(pcm_);
  }

 private:
  // Asks for what suits the synth, and takes what the device has nearest:
  // one channel or the fewest above; the first format of kEncodings that
  // it takes; its own rate, which the synth then renders at, rather than
  // one that ALSA's converter makes from ours; and period and buffer as
  // near ours as it allows.
  bool set_hw_params() {
    snd_pcm_hw_params_t* hw = nullptr;
    if (snd_.pcm_hw_params_malloc(&hw) < 0) return false;
    const std::unique_ptr<snd_pcm_hw_params_t, decltype(snd_.pcm_hw_params_free)> owned(
        hw, snd_.pcm_hw_params_free);
    if (snd_.pcm_hw_params_any(pcm_, hw) < 0 ||
        snd_.pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
      return false;
    }
    const auto taken = std::find_if(
        std::begin(kEncodings), std::end(kEncodings),
        [&](const Encoding& e) { return snd_.pcm_hw_params_test_format(pcm_, hw, e.format) == 0; });
    if (taken == std::end(kEncodings)) return false;
    encoding_ = *taken;
    int dir = 0;
    if (snd_.pcm_hw_params_set_format(pcm_, hw, encoding_.format) < 0 ||
        snd_.pcm_hw_params_set_channels_near(pcm_, hw, &channels_) < 0 || channels_ == 0 ||
        snd_.pcm_hw_params_set_rate_resample(pcm_, hw, 0) < 0 ||
        snd_.pcm_hw_params_set_rate_near(pcm_, hw, &rate_, &dir) < 0 || rate_ == 0) {
      return false;
    }
    // Two periods, so that it wakes us half as often as at four, once the
    // buffer is down to the two thirds of the lead at which libpulse's
    // server asks for more: waking costs more than rendering.
    unsigned buffer_us = 4 * kLeadMs * 1000 / 3;
    unsigned period_us = buffer_us / 2;
    if (!try_near(hw,
                  [&](snd_pcm_hw_params_t* p) {
                    return snd_.pcm_hw_params_set_buffer_time_near(pcm_, p, &buffer_us, &dir);
                  }) ||
        !try_near(hw,
                  [&](snd_pcm_hw_params_t* p) {
                    return snd_.pcm_hw_params_set_period_time_near(pcm_, p, &period_us, &dir);
                  }) ||
        snd_.pcm_hw_params(pcm_, hw) < 0 ||
        snd_.pcm_hw_params_get_period_size(hw, &period_, &dir) < 0 || period_ == 0 ||
        snd_.pcm_hw_params_get_buffer_size(hw, &buffer_) < 0 || buffer_ < period_) {
      return false;
    }
    chunk_.resize(period_);
    if (encoding_.format != SND_PCM_FORMAT_S16 || channels_ != 1) {
      device_.resize(std::size_t{period_} * frame_bytes());
    }
    return true;
  }

  // Applies `set` where the device allows it, and leaves `hw` as it was
  // where not: false only when the library itself fails.
  template <typename Set>
  bool try_near(snd_pcm_hw_params_t* hw, Set set) {
    snd_pcm_hw_params_t* trial = nullptr;
    if (snd_.pcm_hw_params_malloc(&trial) < 0) return false;
    const std::unique_ptr<snd_pcm_hw_params_t, decltype(snd_.pcm_hw_params_free)> owned(
        trial, snd_.pcm_hw_params_free);
    snd_.pcm_hw_params_copy(trial, hw);
    if (set(trial) >= 0) snd_.pcm_hw_params_copy(hw, trial);
    return true;
  }

  // Waits, as `patience` allows, until the device has taken every frame of
  // its buffer, or has run out of them (an underrun). False when it gave up.
  bool empty_buffer(Patience& patience) {
    for (snd_pcm_sframes_t before = -1;;) {
      const snd_pcm_sframes_t avail = snd_.pcm_avail(pcm_);
      if (avail == -EPIPE) return true;
      if (avail < 0) return false;
      const snd_pcm_sframes_t queued = static_cast<snd_pcm_sframes_t>(buffer_) - avail;
      if (queued <= 0) return true;
      if (before < 0 || queued < before) patience.progressed();
      before = queued;
      const int slice = std::min(patience.slice_ms(), ms_for(queued));
      if (slice == 0) return false;
      const Clock::time_point began = Clock::now();
      poll(nullptr, 0, slice);
      patience.waited(began, slice);
    }
  }

  // How long `frames` last, rounded up.
  int ms_for(snd_pcm_sframes_t frames) const {
    return static_cast<int>(std::min<snd_pcm_sframes_t>(frames, snd_pcm_sframes_t{rate_} * 3600) *
                            1000 / rate_) +
           1;
  }

  std::size_t frame_bytes() const { return std::size_t{encoding_.bytes} * channels_; }

  bool set_sw_params() {
    snd_pcm_sw_params_t* sw = nullptr;
    if (snd_.pcm_sw_params_malloc(&sw) < 0) return false;
    const std::unique_ptr<snd_pcm_sw_params_t, decltype(snd_.pcm_sw_params_free)> owned(
        sw, snd_.pcm_sw_params_free);
    // Start at the first period, not once the buffer is full, so that the
    // first tone is not held back and a short tone is not delayed.
    return snd_.pcm_sw_params_current(pcm_, sw) >= 0 &&
           snd_.pcm_sw_params_set_start_threshold(pcm_, sw, period_) >= 0 &&
           snd_.pcm_sw_params_set_avail_min(pcm_, sw, period_) >= 0 &&
           snd_.pcm_sw_params(pcm_, sw) >= 0;
  }

  bool write_all(const unsigned char* data, std::size_t frames, Patience& patience) {
    while (frames > 0) {
      const snd_pcm_sframes_t written = snd_.pcm_writei(pcm_, data, frames);
      if (written > 0) {
        recovered_ = false;
        patience.progressed();
        data += static_cast<std::size_t>(written) * frame_bytes();
        frames -= static_cast<std::size_t>(written);
        continue;
      }
      if (written == 0 || written == -EAGAIN) {
        const int slice = patience.slice_ms();
        if (slice == 0) return false;
        const Clock::time_point began = Clock::now();
        const int ready = snd_.pcm_wait(pcm_, slice);
        patience.waited(began, slice);
        if (ready >= 0 || recover(ready, patience)) continue;
        return false;
      }
      if (!recover(static_cast<int>(written), patience)) return false;
    }
    return true;
  }

  // Underruns and suspends are survivable; anything else ends the stream.
  bool recover(int err, Patience& patience) {
    // A device that fails again before taking a single frame is gone (a
    // sound server's plugin reports its server's death as an underrun).
    if ((err != -EPIPE && err != -ESTRPIPE && err != -EINTR) || (err != -EINTR && recovered_) ||
        snd_.pcm_recover(pcm_, err, 1) < 0) {
      patience.lost();
      return false;
    }
    recovered_ = err != -EINTR;
    return true;
  }

  Alsa snd_;
  snd_pcm_t* pcm_ = nullptr;
  unsigned rate_ = kPreferredRate;
  unsigned channels_ = 1;
  Encoding encoding_ = kEncodings[0];
  snd_pcm_uframes_t period_ = 0;
  snd_pcm_uframes_t buffer_ = 0;
  bool recovered_ = false;             // since the last frame was taken
  std::vector<std::int16_t> chunk_;    // as the synth renders it
  std::vector<unsigned char> device_;  // as the device takes it, unless that is the same
};

}  // namespace

std::unique_ptr<Sink> open_alsa_sink() {
  auto sink = std::make_unique<AlsaSink>();
  if (!sink->open()) return nullptr;
  return sink;
}

}  // namespace tone
