/*
 * Holds the tables of ways to reach a sound server, and turns a row of them into a running server
 * and a program's environment. Longer lists grow from shorter ones: backends() feeds every_path(),
 * which feeds every_hearing(), so a row added to the first reaches all three. A row's hearing
 * picks the server that private_server_for starts, and env_for then lays the row's overrides over
 * that server's environment.
 */
#include "ways.h"

#include <filesystem>
#include <fstream>

namespace sound {

const std::vector<Backend>& backends() {
  static const std::vector<Backend> all{
      {"libpulse", "pipewire-pulse", {}},
      {"alsa", "alsa", {{"PULSE_SERVER", "unix:/nonexistent"}}},
      {"pulseaudio", "pulseaudio", {}, Hearing::monitor_10ms},
  };
  return all;
}

const std::vector<Backend>& asked_latencies() {
  static const std::vector<Backend> all{
      {"libpulse_latency_60ms", "pipewire-pulse", {{"PULSE_LATENCY_MSEC", "60"}}},
      {"libpulse_latency_200ms", "pipewire-pulse", {{"PULSE_LATENCY_MSEC", "200"}}},
      {"libpulse_latency_500ms", "pipewire-pulse", {{"PULSE_LATENCY_MSEC", "500"}}},
      {"pulseaudio_latency_60ms", "pulseaudio", {{"PULSE_LATENCY_MSEC", "60"}}, Hearing::pipe},
      {"pulseaudio_latency_200ms", "pulseaudio", {{"PULSE_LATENCY_MSEC", "200"}}, Hearing::pipe},
      {"pulseaudio_latency_500ms", "pulseaudio", {{"PULSE_LATENCY_MSEC", "500"}}, Hearing::pipe},
  };
  return all;
}

const std::vector<Backend>& every_path() {
  static const std::vector<Backend> all = [] {
    std::vector<Backend> backends = sound::backends();
    backends.push_back({"pulseaudio_alsa", "pulseaudio", {}, Hearing::alsa_sink});
    return backends;
  }();
  return all;
}

// The first row's 400 ms are four fragments of 100 ms; the other rows get theirs from
// PULSE_LATENCY_MSEC.
const std::vector<Backend>& long_latencies() {
  static const std::vector<Backend> all{
      {"pulseaudio_alsa_400ms", "pulseaudio", {}, Hearing::alsa_sink, 48000, 100},
      {"libpulse_latency_500ms", "pipewire-pulse", {{"PULSE_LATENCY_MSEC", "500"}}},
      {"pulseaudio_alsa_latency_500ms",
       "pulseaudio",
       {{"PULSE_LATENCY_MSEC", "500"}},
       Hearing::alsa_sink},
  };
  return all;
}

const std::vector<Backend>& every_hearing() {
  static const std::vector<Backend> all = [] {
    std::vector<Backend> backends = every_path();
    backends.push_back({"pulseaudio_200ms", "pulseaudio", {}, Hearing::monitor_200ms});
    backends.push_back({"pulseaudio_pipe", "pulseaudio", {}, Hearing::pipe});
    backends.push_back({"pulseaudio_44100", "pulseaudio", {}, Hearing::monitor_10ms, 44100});
    return backends;
  }();
  return all;
}

proc::Env env_for(const Server& server, const Backend& backend) {
  proc::Env env = server.env;
  // An override replaces the server's own value of that name.
  for (const auto& [name, value] : backend.overrides) env[name] = value;
  return env;
}

proc::Env env_for_alsa_shape(const Server& server, const AlsaShape& shape,
                             const std::string& home) {
  // Flushed and closed as it goes out of scope on return, before the caller can start a program
  // that reads it.
  std::ofstream config(home + "/.asoundrc");
  config << "pcm.!default {\n  type pipewire\n  rate " << shape.rate << "\n  format \""
         << shape.format << "\"\n  channels " << shape.channels << "\n}\n";
  // As on a machine with no sound server: nothing for libpulse to find.
  const std::string runtime = home + "/runtime";
  // A directory already there is no error, but a missing `home` throws.
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  proc::Env env = server.env;
  // Taken before the next line replaces XDG_RUNTIME_DIR: PipeWire's clients look here first, so
  // they still find the server's socket.
  env["PIPEWIRE_RUNTIME_DIR"] = env.at("XDG_RUNTIME_DIR");
  env["XDG_RUNTIME_DIR"] = runtime;
  env["HOME"] = home;
  return env;
}

// The sink's rate and fragments count only for a PulseAudio daemon.
std::unique_ptr<PrivateServer> private_server_for(const Backend& backend) {
  if (backend.hearing == Hearing::pipewire) return std::make_unique<PipeWireServer>();
  return std::make_unique<PulseAudioServer>(backend.hearing, backend.sink_rate,
                                            backend.fragment_ms);
}

}  // namespace sound
