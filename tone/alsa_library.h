// What the ALSA output uses of alsa-lib, opened at run time.
#pragma once

#include <alsa/asoundlib.h>

namespace tone {

// Every function the output calls, named without its `snd_` prefix:
// listed once, for the table's members and their loading alike.
#define TONE_ALSA_FUNCTIONS(X)           \
  X(lib_error_set_handler)               \
  X(pcm_avail)                           \
  X(pcm_close)                           \
  X(pcm_delay)                           \
  X(pcm_drop)                            \
  X(pcm_hw_params)                       \
  X(pcm_hw_params_any)                   \
  X(pcm_hw_params_copy)                  \
  X(pcm_hw_params_free)                  \
  X(pcm_hw_params_get_buffer_size)       \
  X(pcm_hw_params_get_period_size)       \
  X(pcm_hw_params_malloc)                \
  X(pcm_hw_params_set_access)            \
  X(pcm_hw_params_set_buffer_time_near)  \
  X(pcm_hw_params_set_channels_near)     \
  X(pcm_hw_params_set_format)            \
  X(pcm_hw_params_set_period_time_near)  \
  X(pcm_hw_params_set_rate_near)         \
  X(pcm_hw_params_set_rate_resample)     \
  X(pcm_hw_params_test_format)           \
  X(pcm_open)                            \
  X(pcm_prepare)                         \
  X(pcm_resume)                          \
  X(pcm_start)                           \
  X(pcm_state)                           \
  X(pcm_sw_params)                       \
  X(pcm_sw_params_current)               \
  X(pcm_sw_params_free)                  \
  X(pcm_sw_params_get_boundary)          \
  X(pcm_sw_params_malloc)                \
  X(pcm_sw_params_set_avail_min)         \
  X(pcm_sw_params_set_silence_size)      \
  X(pcm_sw_params_set_silence_threshold) \
  X(pcm_sw_params_set_start_threshold)   \
  X(pcm_type)                            \
  X(pcm_wait)                            \
  X(pcm_writei)

struct Alsa {
// The name is a member's, which parentheses would not declare.
#define TONE_MEMBER(name) \
  decltype(&snd_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  TONE_ALSA_FUNCTIONS(TONE_MEMBER)
#undef TONE_MEMBER

  bool load();
};

}  // namespace tone
