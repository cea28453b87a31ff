// What the output sets up on an ALSA device, read back from the device:
// alsa-lib's null device takes any setting, as a card's own device would
// take the ones it has.
#include "alsa_negotiation.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <memory>

#include "expected.h"

namespace {

TEST(AlsaNegotiation, SilencesTheRingBeyondWhatWasWrittenAndStartsAtTheFirstPeriod) {
  tone::Alsa snd;
  ASSERT_TRUE(snd.load());
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
  const std::unique_ptr<snd_pcm_t, int (*)(snd_pcm_t*)> open(pcm, snd_pcm_close);
  const std::optional<tone::DeviceSetup> setup = tone::negotiate(snd, pcm);
  ASSERT_TRUE(setup.has_value());
  // The synth's own samples, at its own rate, in a buffer of the lead,
  // all of it ours to queue, in two periods.
  EXPECT_EQ(setup->encoding.format, SND_PCM_FORMAT_S16);
  EXPECT_EQ(setup->channels, 1U);
  EXPECT_EQ(setup->rate, tone::kPreferredRate);
  EXPECT_NEAR(static_cast<double>(setup->buffer) * 1000 / setup->rate, expected::kLeadMs, 1);
  EXPECT_EQ(setup->buffer, 2 * setup->period);
  EXPECT_EQ(setup->queue, setup->buffer);

  snd_pcm_sw_params_t* sw = nullptr;
  ASSERT_EQ(snd_pcm_sw_params_malloc(&sw), 0);
  const std::unique_ptr<snd_pcm_sw_params_t, void (*)(snd_pcm_sw_params_t*)> owned(
      sw, snd_pcm_sw_params_free);
  ASSERT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
  snd_pcm_uframes_t boundary = 0, threshold = 1, size = 0, start = 0, avail_min = 0;
  ASSERT_EQ(snd_pcm_sw_params_get_boundary(sw, &boundary), 0);
  ASSERT_EQ(snd_pcm_sw_params_get_silence_threshold(sw, &threshold), 0);
  ASSERT_EQ(snd_pcm_sw_params_get_silence_size(sw, &size), 0);
  ASSERT_EQ(snd_pcm_sw_params_get_start_threshold(sw, &start), 0);
  ASSERT_EQ(snd_pcm_sw_params_get_avail_min(sw, &avail_min), 0);
  EXPECT_EQ(threshold, 0U);
  EXPECT_EQ(size, boundary) << "the ring is not silenced beyond what was written";
  EXPECT_EQ(start, setup->period);
  EXPECT_EQ(avail_min, setup->period);
}

}  // namespace
