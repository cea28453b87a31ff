// The synth's samples as each device format takes them: the bytes a card
// would play, to each channel, and not one byte more.
#include "sample_encoding.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using tone::Encoding;

// Samples at both ends of the range, and around zero.
constexpr std::int16_t kIn[] = {-32768, -1, 0, 1, 32767};

// Copies the values as they lie in memory, hence in the machine's own byte order, as the formats
// named without an order are meant.
template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Three bytes of `v`, in native order.
std::vector<unsigned char> three_bytes(const std::vector<std::int32_t>& values) {
  std::vector<unsigned char> out;
  for (const std::int32_t v : values) {
    const auto u = static_cast<std::uint32_t>(v);
    for (unsigned i = 0; i < 3; ++i) {
      // Picks the low 24 bits, least significant byte first on a little-endian machine (shifts 0,
      // 8, 16) and last on a big-endian one (16, 8, 0). For -256, which is FFFFFF00 in hex,
      // little-endian gives 00 FF FF.
      const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 8 * (2 - i);
      out.push_back(static_cast<unsigned char>(u >> shift));
    }
  }
  return out;
}

struct Expected {
  snd_pcm_format_t format;
  std::vector<unsigned char> mono;  // kIn, encoded
};

// The wider formats hold the sample scaled up to their range: 32767 becomes 32767 * 65536 =
// 2147418112 in 32 bits and 32767 * 256 = 8388352 in 24. The floats are the sample over 32768, so
// they reach -1 but not 1. Eight bits keep the upper byte plus 128, rounding down: -1 gives 127,
// while 0 and 1 both give 128.
std::vector<Expected> expected() {
  const bool little = std::endian::native == std::endian::little;
  return {
      {SND_PCM_FORMAT_S16, bytes_of<std::int16_t>({-32768, -1, 0, 1, 32767})},
      {SND_PCM_FORMAT_S32, bytes_of<std::int32_t>({INT32_MIN, -65536, 0, 65536, 2147418112})},
      {little ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S24_3BE,
       three_bytes({-8388608, -256, 0, 256, 8388352})},
      {SND_PCM_FORMAT_S24, bytes_of<std::int32_t>({-8388608, -256, 0, 256, 8388352})},
      {SND_PCM_FORMAT_FLOAT,
       bytes_of<float>({-1.0F, -1.0F / 32768, 0.0F, 1.0F / 32768, 32767.0F / 32768})},
      {SND_PCM_FORMAT_FLOAT64,
       bytes_of<double>({-1.0, -1.0 / 32768, 0.0, 1.0 / 32768, 32767.0 / 32768})},
      {SND_PCM_FORMAT_U8, {0, 127, 128, 128, 255}},
  };
}

// The order of expected() is part of the check, so a format added, dropped or moved in the
// encodings must be changed there too.
TEST(SampleEncoding, OffersTheSynthsOwnFormatFirstThenWiderThenFloat) {
  std::vector<snd_pcm_format_t> offered;
  for (const Encoding& e : tone::encodings()) offered.push_back(e.format);
  std::vector<snd_pcm_format_t> wanted;
  for (const Expected& e : expected()) wanted.push_back(e.format);
  EXPECT_EQ(offered, wanted);
}

TEST(SampleEncoding, EachFormatGetsTheSameSampleOnEveryChannel) {
  for (const Expected& want : expected()) {
    const auto found = std::find_if(tone::encodings().begin(), tone::encodings().end(),
                                    [&](const Encoding& e) { return e.format == want.format; });
    // Asserted, because `found` is dereferenced from here on.
    ASSERT_NE(found, tone::encodings().end()) << snd_pcm_format_name(want.format);
    // A sample's size as ALSA itself counts it for the format.
    EXPECT_EQ(found->bytes * 8U, static_cast<unsigned>(snd_pcm_format_physical_width(want.format)))
        << snd_pcm_format_name(want.format);
    // Mono, stereo and more than two, so that a sample copied to only the first channels shows.
    for (const unsigned channels : {1U, 2U, 6U}) {
      const std::size_t size = std::size(kIn) * found->bytes * channels;
      const std::size_t guard = 2 * found->bytes * channels;  // two frames past the end
      // Filled with a marker byte, so a write past the end changes the guard. In 16-bit stereo,
      // five frames take 20 bytes and the guard another 8.
      std::vector<unsigned char> out(size + guard, 0xA5);
      found->encode(kIn, std::size(kIn), channels, out.data());
      std::vector<unsigned char> wanted;
      for (std::size_t i = 0; i < std::size(kIn); ++i) {
        for (unsigned c = 0; c < channels; ++c) {
          // The bytes of sample i, inserted once per channel before the next sample: the channels
          // are interleaved frame by frame.
          const auto sample = want.mono.begin() + static_cast<std::ptrdiff_t>(i * found->bytes);
          wanted.insert(wanted.end(), sample, sample + found->bytes);
        }
      }
      // The guard must still hold the marker, so one comparison covers both the samples and the
      // overrun.
      wanted.resize(size + guard, 0xA5);
      EXPECT_EQ(out, wanted) << snd_pcm_format_name(want.format) << " on " << channels;
    }
  }
}

}  // namespace
