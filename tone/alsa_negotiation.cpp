#include "alsa_negotiation.h"

#include <algorithm>
#include <memory>

namespace tone {
namespace {

// alsa-lib's parameters live on its heap, freed as they go out of scope;
// null where none could be had.
template <typename Params>
std::unique_ptr<Params, void (*)(Params*)> allocated(int (*allocate)(Params**),
                                                     void (*free)(Params*)) {
  Params* params = nullptr;
  if (allocate(&params) < 0) params = nullptr;
  return {params, free};
}

// Applies `set` where the device allows it, and leaves `hw` as it was
// where not: false only when the library itself fails.
template <typename Set>
bool try_near(const Alsa& snd, snd_pcm_hw_params_t* hw, Set set) {
  const auto trial = allocated(snd.pcm_hw_params_malloc, snd.pcm_hw_params_free);
  if (trial == nullptr) return false;
  snd.pcm_hw_params_copy(trial.get(), hw);
  if (set(trial.get()) >= 0) snd.pcm_hw_params_copy(hw, trial.get());
  return true;
}

// A device whose buffer holds more than the lead is kept to the lead, or
// to a period where that is longer.
void hold_to_lead(DeviceSetup& setup) {
  const snd_pcm_uframes_t lead = snd_pcm_uframes_t{setup.rate} * kLeadMs / 1000;
  setup.queue = std::clamp(lead, setup.period, setup.buffer);
}

// Asks for what suits the synth, and takes what the device has nearest:
// one channel or the fewest above; the first of encodings() that it
// takes; its own rate, which the synth then renders at, rather than one
// that ALSA's converter makes from ours; and period and buffer as near
// ours as it allows.
bool set_hw_params(const Alsa& snd, snd_pcm_t* pcm, DeviceSetup& setup) {
  const auto owned = allocated(snd.pcm_hw_params_malloc, snd.pcm_hw_params_free);
  if (owned == nullptr) return false;
  snd_pcm_hw_params_t* hw = owned.get();
  if (snd.pcm_hw_params_any(pcm, hw) < 0 ||
      snd.pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    return false;
  }
  const std::span<const Encoding> all = encodings();
  const auto taken = std::find_if(all.begin(), all.end(), [&](const Encoding& e) {
    return snd.pcm_hw_params_test_format(pcm, hw, e.format) == 0;
  });
  if (taken == all.end()) return false;
  setup.encoding = *taken;
  int dir = 0;
  if (snd.pcm_hw_params_set_format(pcm, hw, setup.encoding.format) < 0 ||
      snd.pcm_hw_params_set_channels_near(pcm, hw, &setup.channels) < 0 || setup.channels == 0 ||
      snd.pcm_hw_params_set_rate_resample(pcm, hw, 0) < 0 ||
      snd.pcm_hw_params_set_rate_near(pcm, hw, &setup.rate, &dir) < 0 || setup.rate == 0) {
    return false;
  }
  // A buffer of the lead, which is as far ahead as a request may return,
  // in two periods: waking costs more than rendering.
  unsigned buffer_us = kLeadMs * 1000;
  unsigned period_us = buffer_us / 2;
  return try_near(snd, hw,
                  [&](snd_pcm_hw_params_t* p) {
                    return snd.pcm_hw_params_set_buffer_time_near(pcm, p, &buffer_us, &dir);
                  }) &&
         try_near(snd, hw,
                  [&](snd_pcm_hw_params_t* p) {
                    return snd.pcm_hw_params_set_period_time_near(pcm, p, &period_us, &dir);
                  }) &&
         snd.pcm_hw_params(pcm, hw) >= 0 &&
         snd.pcm_hw_params_get_period_size(hw, &setup.period, &dir) >= 0 && setup.period != 0 &&
         snd.pcm_hw_params_get_buffer_size(hw, &setup.buffer) >= 0 && setup.buffer >= setup.period;
}

bool set_sw_params(const Alsa& snd, snd_pcm_t* pcm, DeviceSetup& setup) {
  const auto owned = allocated(snd.pcm_sw_params_malloc, snd.pcm_sw_params_free);
  if (owned == nullptr) return false;
  snd_pcm_sw_params_t* sw = owned.get();
  // Start at the first period, not once the buffer is full, so that the
  // first tone is not held back and a short tone is not delayed. Wake once
  // a period fits in what we queue.
  if (snd.pcm_sw_params_current(pcm, sw) < 0 ||
      snd.pcm_sw_params_set_start_threshold(pcm, sw, setup.period) < 0 ||
      snd.pcm_sw_params_set_avail_min(pcm, sw, setup.buffer - setup.queue + setup.period) < 0) {
    return false;
  }
  // Silence all of the ring beyond what we wrote, as dmix keeps a card:
  // after an underrun or a pause a card plays silence, not the samples its
  // ring held before.
  snd_pcm_uframes_t boundary = 0;
  if (snd.pcm_sw_params_get_boundary(sw, &boundary) >= 0 &&
      snd.pcm_sw_params_set_silence_threshold(pcm, sw, 0) >= 0 &&
      snd.pcm_sw_params_set_silence_size(pcm, sw, boundary) >= 0 &&
      snd.pcm_sw_params(pcm, sw) >= 0) {
    setup.ring_silenced = true;
    return true;
  }
  // A device that will not plays on without.
  return snd.pcm_sw_params_set_silence_size(pcm, sw, 0) >= 0 && snd.pcm_sw_params(pcm, sw) >= 0;
}

}  // namespace

std::optional<DeviceSetup> negotiate(const Alsa& snd, snd_pcm_t* pcm) {
  DeviceSetup setup;
  if (!set_hw_params(snd, pcm, setup)) return std::nullopt;
  hold_to_lead(setup);
  if (!set_sw_params(snd, pcm, setup)) return std::nullopt;
  return setup;
}

}  // namespace tone
