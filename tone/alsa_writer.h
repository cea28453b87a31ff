// Frames written to an opened ALSA device, non-blocking: a wait for room
// lasts half a period at most, and each error the device reports has a
// handler of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alsa_library.h"
#include "alsa_negotiation.h"
#include "outcome.h"
#include "patience.h"

namespace tone {

// How long `frames` last at `rate`, rounded up, counting an hour at most.
// In 64 bits: an hour's frames in ms overflow a 32-bit long.
int ms_for(snd_pcm_sframes_t frames, unsigned rate);

class AlsaWriter {
 public:
  // `snd`, `pcm` and `device` must outlive the writer.
  AlsaWriter(const Alsa& snd, snd_pcm_t* pcm, const DeviceSetup& device)
      : snd_(snd), pcm_(pcm), device_(device) {}

  // Writes `frames` of `data`, laid out as the device takes them, and
  // leaves `frames` at what the device did not take.
  Outcome write(const unsigned char* data, std::size_t& frames, Patience& patience);
  // Waits, as `patience` allows, until the device has taken every frame of
  // its buffer, or has run out of them (an underrun). False when it gave up.
  bool played_out(Patience& patience);
  // Frames the device has taken: 32 bits of them wrap in a day.
  std::uint64_t written() const { return written_; }

 private:
  std::size_t fitting(std::size_t frames) const;
  Outcome wait_for_room(Patience& patience);
  Outcome recover(int err, Patience& patience);
  Outcome underrun();
  Outcome suspended(Patience& patience);

  const Alsa& snd_;
  snd_pcm_t* pcm_;
  const DeviceSetup& device_;
  bool recovered_ = false;  // since the last frame was taken
  std::uint64_t written_ = 0;
};

}  // namespace tone
