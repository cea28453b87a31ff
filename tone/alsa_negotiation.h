// Sets an ALSA device up as near as it allows to what the synth would
// have, and says what it took, for the stream to play by.
#pragma once

#include <cstddef>
#include <optional>

#include "alsa_library.h"
#include "sample_encoding.h"
#include "sink.h"

namespace tone {

// What a device took.
struct DeviceSetup {
  Encoding encoding = encodings().front();
  unsigned channels = 1;
  unsigned rate = kPreferredRate;
  snd_pcm_uframes_t period = 0;  // in frames, as is the buffer
  snd_pcm_uframes_t buffer = 0;
  // What we keep queued at most: the lead, where the buffer holds more.
  snd_pcm_uframes_t queue = 0;
  // The device silences its ring beyond what was written.
  bool ring_silenced = false;

  std::size_t frame_bytes() const { return std::size_t{encoding.bytes} * channels; }
};

// Its hardware and software parameters set; none when the device takes
// nothing we can give it, or the library fails.
std::optional<DeviceSetup> negotiate(const Alsa& snd, snd_pcm_t* pcm);

}  // namespace tone
