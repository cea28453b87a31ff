#include "alsa_library.h"

#include "library.h"

namespace tone {

bool Alsa::load() {
  void* library = open_library("libasound.so.2");
  return library != nullptr && bind(library, lib_error_set_handler, "snd_lib_error_set_handler") &&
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
         bind(library, pcm_open, "snd_pcm_open") && bind(library, pcm_prepare, "snd_pcm_prepare") &&
         bind(library, pcm_recover, "snd_pcm_recover") &&
         bind(library, pcm_start, "snd_pcm_start") && bind(library, pcm_state, "snd_pcm_state") &&
         bind(library, pcm_sw_params, "snd_pcm_sw_params") &&
         bind(library, pcm_sw_params_current, "snd_pcm_sw_params_current") &&
         bind(library, pcm_sw_params_free, "snd_pcm_sw_params_free") &&
         bind(library, pcm_sw_params_get_boundary, "snd_pcm_sw_params_get_boundary") &&
         bind(library, pcm_sw_params_malloc, "snd_pcm_sw_params_malloc") &&
         bind(library, pcm_sw_params_set_avail_min, "snd_pcm_sw_params_set_avail_min") &&
         bind(library, pcm_sw_params_set_silence_size, "snd_pcm_sw_params_set_silence_size") &&
         bind(library, pcm_sw_params_set_silence_threshold,
              "snd_pcm_sw_params_set_silence_threshold") &&
         bind(library, pcm_sw_params_set_start_threshold,
              "snd_pcm_sw_params_set_start_threshold") &&
         bind(library, pcm_type, "snd_pcm_type") && bind(library, pcm_wait, "snd_pcm_wait") &&
         bind(library, pcm_writei, "snd_pcm_writei");
}

}  // namespace tone
