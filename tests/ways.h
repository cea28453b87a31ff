// The ways the programs reach a server, and how each is heard: a test runs
// one contract against every way of a list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "sound_server.h"

namespace sound {

// A way for the programs to reach a server, as the server labels it.
struct Backend {
  const char* name;
  const char* client_api;
  proc::Env overrides;  // on top of the server's env
  Hearing hearing = Hearing::pipewire;
  unsigned sink_rate = 48000;  // of a PulseAudio daemon's sink
  // Of the daemon's ALSA sink, which holds four of them, as a Bluetooth
  // headset's sink holds hundreds of ms; 0 for the sink's own choice.
  unsigned fragment_ms = 0;
};

// The shipped program is heard whole where a take of its 51 s stands through
// the machine holding its threads for tens of ms: through PipeWire, whose
// graph names a cycle it lost, and by the daemon's long monitor, 200 ms
// ahead. Its other sinks, whose takes such a hold makes void, hear the
// melody's features through the same output.
inline bool hears_the_whole_melody(const Backend& backend) {
  return backend.hearing == Hearing::pipewire || backend.hearing == Hearing::monitor_200ms;
}

// PipeWire's PulseAudio interface and its ALSA plugin, as a program reaches
// it where no PulseAudio server answers; then a real PulseAudio daemon.
const std::vector<Backend>& backends();
// The same, with the daemon heard in every way that Hearing names, and
// with its sink at 44.1 kHz, as on many machines.
const std::vector<Backend>& every_hearing();
// libpulse on PipeWire and on the daemon, with the latency a user may ask
// for every libpulse stream (PULSE_LATENCY_MSEC), which overrides the
// stream's own buffering: 60 ms and more. A stream of 10 ms runs dry
// wherever the machine is slow to wake the program for that long.
const std::vector<Backend>& asked_latencies();
// backends(), and the daemon playing into ALSA: each way a user hears the programs.
const std::vector<Backend>& every_path();
// Where the server holds far more than the lead: the daemon's ALSA sink in
// fragments of 100 ms, and PULSE_LATENCY_MSEC=500 on each server.
const std::vector<Backend>& long_latencies();

// What a program needs to reach `server` through `backend`.
proc::Env env_for(const Server& server, const Backend& backend);

// What a sound card's own ALSA device takes, in aplay's names.
struct AlsaShape {
  const char* name;
  unsigned rate;
  const char* format;
  unsigned channels;
};

// What a program needs to reach `server` through plain ALSA only, on a
// default device that takes nothing but `shape`: PipeWire's ALSA device
// limited to it, as a card's own device is, on a machine where libpulse
// has no server to find. The configuration goes into `home`, which must
// outlive the programs.
proc::Env env_for_alsa_shape(const Server& server, const AlsaShape& shape, const std::string& home);

// A server of the test's own to reach through `backend`.
std::unique_ptr<PrivateServer> private_server_for(const Backend& backend);

}  // namespace sound
