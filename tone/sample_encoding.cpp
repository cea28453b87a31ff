/*
 * Turns mono 16-bit samples into interleaved frames of a device's format through a constant table.
 * Each entry pairs a format with its sample size and an encoder built from one conversion
 * function, so the caller picks an entry once and then calls its encoder for each chunk.
 */
#include "sample_encoding.h"

#include <array>
#include <bit>
#include <cstring>

namespace tone {
namespace {

// One loop per format, so that the conversion and the copies inline.
template <typename Sample, Sample (*convert)(std::int16_t)>
void encode_as(const std::int16_t* in, std::size_t frames, unsigned channels, unsigned char* out) {
  // Writes frames * channels * sizeof(Sample) bytes, which `out` must have room for: 100 stereo
  // frames of S32 take 800. Copying bytewise means `out` needs no alignment.
  for (std::size_t i = 0; i < frames; ++i) {
    const Sample sample = convert(in[i]);
    for (unsigned c = 0; c < channels; ++c, out += sizeof sample) {
      std::memcpy(out, &sample, sizeof sample);
    }
  }
}

using Bytes3 = std::array<unsigned char, 3>;

std::int16_t as_s16(std::int16_t s) { return s; }
// The lowest input, -32768, becomes exactly -2147483648, so the product always fits.
std::int32_t as_s32(std::int16_t s) { return std::int32_t{s} * 65536; }
// The value sits in the low 24 bits of a four-byte sample, sign-extended: -32768 gives -8388608.
std::int32_t as_s24(std::int16_t s) { return std::int32_t{s} * 256; }
float as_float(std::int16_t s) { return static_cast<float>(s) / 32768.0F; }
double as_float64(std::int16_t s) { return static_cast<double>(s) / 32768.0; }
// Unsigned samples are centred on 128: -32768 gives 0, 0 gives 128 and 32767 gives 255.
unsigned char as_u8(std::int16_t s) {
  return static_cast<unsigned char>((std::int32_t{s} + 32768) >> 8);
}
// Packs the low three bytes in native order: -1 becomes 0xFFFFFF00, stored on a little-endian
// machine as 00 FF FF.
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

}  // namespace

std::span<const Encoding> encodings() { return kEncodings; }

}  // namespace tone
