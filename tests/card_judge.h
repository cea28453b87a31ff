// The verdict on a take through the virtual machine's sound card. Each way
// to the card plays the samples it is given as they are, so a take is held
// against the synth's rendering sample for sample, and against the score:
// what a way does to every player's stream, a plain player's too, is
// allowed only in its own shape, its length, its place and its count
// (docs/testing.md). Apart from the machine, so that faults planted in a
// rendering show what each allowance lets pass.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "aligned.h"
#include "analysis.h"

namespace card {

struct Way {
  const char* name;  // as tests/on-card takes it
  // dmix loses some ms of a stream's start, the more the busier the
  // machine: at most what aplay of the same audio lost in the same boot,
  // and 1 ms.
  bool loses_start = false;
  // dmix mixes what it lost of a stream's start into its ring a pass late:
  // aplay's too, added to the stream where the ring first wraps, 16384
  // frames after the stream's first, for as long as the start lost. Once.
  bool wraps_ring = false;
  // PipeWire's node on the emulated card now and then skips a graph cycle
  // as it starts, pacat's too: once, a cycle of silence at a cycle's edge,
  // in the first 150 ms of sound, nothing of the stream lost.
  bool skips_cycle = false;
  // A sound server plays for the program, and outlives it as a desktop's
  // does. The machine ends a case, and its servers with it, as the command
  // exits: on two cores that cut what PipeWire still held once it had
  // acknowledged the drain, 2-7 ms of the end of ours, and of pacat's with
  // the same buffering in 1 of 4 takes.
  bool served = false;
};

inline constexpr Way kHw{.name = "hw"};
inline constexpr Way kPlugHw{.name = "plughw"};
inline constexpr Way kDmix{.name = "dmix", .loses_start = true, .wraps_ring = true};
inline constexpr Way kPipeWirePulse{.name = "pipewire_pulse", .skips_cycle = true, .served = true};
inline constexpr Way kPipeWireAlsa{.name = "pipewire_alsa", .skips_cycle = true, .served = true};
inline constexpr Way kPulseAudio{.name = "pulseaudio", .served = true};

// Where dmix's ring first wraps, in frames from the card's start: ALSA's
// dmix keeps 16 periods of 1024 frames.
inline constexpr std::size_t kRingFrames = 16 * 1024;
// A graph cycle of PipeWire driving the card, in frames.
inline constexpr std::size_t kCycleFrames = 1024;
// What QEMU's HDA codec drops where its audio timer ran late and found its
// buffer full: all of the buffer, 8192 bytes between the guest's DMA and the
// recording, 2048 stereo frames that no player in the guest sees go.
inline constexpr std::size_t kDroppedFrames = 2048;

struct Verdict {
  std::vector<std::string> faults;
  std::vector<std::string> excused;  // what the way was allowed, each said
  aligned::Alignment alignment;
  analysis::Report report;
};

// What the machine said of a take: how many times QEMU traced that it
// dropped the card's buffer while it recorded.
struct Machine {
  std::size_t drops = 0;
};

// `heard` reached `way`, against `rendered`, the synth's rendering of
// `tones`. `peer_start_ms`: what aplay of the same audio lost of its start
// in the same boot, where the way loses a stream's start. Each drop the
// machine traced excuses one loss of exactly its buffer, with nothing heard
// in its place.
Verdict judge(const analysis::Recording& heard, const analysis::Recording& rendered, const Way& way,
              std::span<const analysis::Tone> tones, analysis::Tolerance tolerance,
              double peer_start_ms = 0, Machine machine = {});

// A take of `tones` on the card's own device, the program stopped `pauses`
// times in one tone and resumed: the card plays out what it holds, then
// silence until its driver stops it at the next period, and loses what it
// had fetched ahead. At each pause, less than a period of silence, at most
// 27 ms of the tone lost, as aplay lost 17.0-26.7 ms stopped so, and less
// than 4 ms of anything stale (5 ms played again); the rest, the start
// and the end, whole.
Verdict judge_paused(const analysis::Recording& heard, const analysis::Recording& rendered,
                     std::span<const analysis::Tone> tones, analysis::Tolerance tolerance,
                     std::size_t pauses, Machine machine = {});

}  // namespace card
