// The sample formats that the ALSA output can give a device, and how the
// synth's mono S16 becomes each.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tone {

// A sample format that a device may take, and how a chunk of our samples
// becomes it, copied to each of `channels`.
struct Encoding {
  snd_pcm_format_t format;
  unsigned bytes;
  void (*encode)(const std::int16_t* in, std::size_t frames, unsigned channels, unsigned char* out);
};

// What cards commonly take, in the order we prefer: S16 as the synth makes
// it, then wider integers, then float; each in native byte order.
std::span<const Encoding> encodings();

}  // namespace tone
