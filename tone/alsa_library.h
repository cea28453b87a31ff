// What the ALSA output uses of alsa-lib, opened at run time.
#pragma once

#include <alsa/asoundlib.h>

namespace tone {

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
  decltype(&snd_pcm_sw_params_get_boundary) pcm_sw_params_get_boundary = nullptr;
  decltype(&snd_pcm_sw_params_malloc) pcm_sw_params_malloc = nullptr;
  decltype(&snd_pcm_sw_params_set_avail_min) pcm_sw_params_set_avail_min = nullptr;
  decltype(&snd_pcm_sw_params_set_silence_size) pcm_sw_params_set_silence_size = nullptr;
  decltype(&snd_pcm_sw_params_set_silence_threshold) pcm_sw_params_set_silence_threshold = nullptr;
  decltype(&snd_pcm_sw_params_set_start_threshold) pcm_sw_params_set_start_threshold = nullptr;
  decltype(&snd_pcm_type) pcm_type = nullptr;
  decltype(&snd_pcm_wait) pcm_wait = nullptr;
  decltype(&snd_pcm_writei) pcm_writei = nullptr;

  bool load();
};

}  // namespace tone
