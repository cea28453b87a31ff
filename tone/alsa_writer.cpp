#include "alsa_writer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace tone {
namespace {

// How often a device that is resuming is asked again.
constexpr int kResumeMs = 20;

}  // namespace

int ms_for(snd_pcm_sframes_t frames, unsigned rate) {
  const std::int64_t per_second = rate;
  return static_cast<int>(std::min<std::int64_t>(frames, per_second * 3600) * 1000 / per_second) +
         1;
}

Outcome AlsaWriter::write(const unsigned char* data, std::size_t& frames, Patience& patience) {
  while (frames > 0) {
    const snd_pcm_sframes_t written = snd_.pcm_writei(pcm_, data, fitting(frames));
    Outcome outcome = Outcome::done;
    if (written > 0) {
      recovered_ = false;
      written_ += static_cast<std::uint64_t>(written);
      patience.progressed();
      data += static_cast<std::size_t>(written) * device_.frame_bytes();
      frames -= static_cast<std::size_t>(written);
    } else if (written == 0 || written == -EAGAIN) {
      outcome = wait_for_room(patience);
    } else {
      outcome = recover(static_cast<int>(written), patience);
    }
    if (outcome != Outcome::done) return outcome;
  }
  return Outcome::done;
}

bool AlsaWriter::played_out(Patience& patience) {
  for (snd_pcm_sframes_t before = -1;;) {
    const snd_pcm_sframes_t avail = snd_.pcm_avail(pcm_);
    if (avail == -EPIPE) return true;
    if (avail < 0) return false;
    const snd_pcm_sframes_t queued = static_cast<snd_pcm_sframes_t>(device_.buffer) - avail;
    if (queued <= 0) return true;
    if (before < 0 || queued < before) patience.progressed();
    before = queued;
    const int slice = std::min(patience.slice_ms(), ms_for(queued, device_.rate));
    if (slice == 0) return false;
    const Clock::time_point began = Clock::now();
    poll(nullptr, 0, slice);
    patience.count_wait(began, slice);
  }
}

// As many of `frames` as fit in what we queue, or 0 to wait for room (the
// device wakes us once there is a period's). A device's error is left to
// the write to report.
std::size_t AlsaWriter::fitting(std::size_t frames) const {
  if (device_.queue >= device_.buffer) return frames;
  const snd_pcm_sframes_t avail = snd_.pcm_avail(pcm_);
  if (avail < 0) return frames;
  const auto queued = static_cast<snd_pcm_sframes_t>(device_.buffer) - avail;
  const snd_pcm_sframes_t room = static_cast<snd_pcm_sframes_t>(device_.queue) - queued;
  return room <= 0 ? 0 : std::min(frames, static_cast<std::size_t>(room));
}

// Woken at half a period at the latest, so that a card's position is read
// between its interrupts: read only at each, QEMU's HDA card underran every
// few seconds.
Outcome AlsaWriter::wait_for_room(Patience& patience) {
  const int slice =
      std::min(patience.slice_ms(),
               ms_for(static_cast<snd_pcm_sframes_t>(device_.period / 2), device_.rate));
  if (slice == 0) return Outcome::stalled;
  const Clock::time_point began = Clock::now();
  const int ready = snd_.pcm_wait(pcm_, slice);
  patience.count_wait(began, slice);
  return ready >= 0 ? Outcome::done : recover(ready, patience);
}

// Any error but these ends the stream.
Outcome AlsaWriter::recover(int err, Patience& patience) {
  switch (err) {
    case -EINTR:  // a signal, such as the program's own stop and resume
      return Outcome::done;
    case -EPIPE:
      return underrun();
    case -ESTRPIPE:
      return suspended(patience);
    default:
      return Outcome::lost;
  }
}

// The device ran out of frames: prepared again, it starts at the next
// period written. A device that runs out again before it takes a single
// frame is gone: a sound server's plugin reports its server's death so.
Outcome AlsaWriter::underrun() {
  if (recovered_ || snd_.pcm_prepare(pcm_) < 0) return Outcome::lost;
  recovered_ = true;
  return Outcome::done;
}

// The system suspended the device: resumed once it can be, or prepared again
// where it cannot resume, as the patience allows.
Outcome AlsaWriter::suspended(Patience& patience) {
  if (recovered_) return Outcome::lost;
  recovered_ = true;
  for (;;) {
    const int resumed = snd_.pcm_resume(pcm_);
    if (resumed == 0) return Outcome::done;
    if (resumed != -EAGAIN) return snd_.pcm_prepare(pcm_) < 0 ? Outcome::lost : Outcome::done;
    const int slice = std::min(patience.slice_ms(), kResumeMs);
    if (slice == 0) return Outcome::stalled;
    const Clock::time_point began = Clock::now();
    poll(nullptr, 0, slice);
    patience.count_wait(began, slice);
  }
}

}  // namespace tone
