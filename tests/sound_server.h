// The private sound servers, PipeWire and the PulseAudio daemon, each with
// a null sink as its default whose recording lets a test hear what the
// programs play.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis.h"
#include "hold_witness.h"
#include "process.h"

namespace sound {

// A cycle of the test servers' PipeWire graph, which the recorder there
// takes at a time.
inline constexpr std::size_t kCycleFrames = 1024;
inline constexpr double kCycleMs = kCycleFrames * 1000.0 / 48000;

// Names the null sink of a server that with_sound_server started.
inline constexpr const char* kSinkVariable = "TONES_TEST_SINK";

enum class Kind { pipewire, pulseaudio };

struct Server {
  std::string sink;
  proc::Env env;  // reaches this server
  Kind kind = Kind::pipewire;
  // Records what the sink plays into the WAV file whose path is added last.
  std::vector<std::string> recorder;
  unsigned record_rate = 48000;  // of what the recorder writes
  // The log of the PipeWire whose graph the recorder is in, if it is in one.
  std::string graph_log;
};

// A second sink on a server, for a test that moves a stream between
// sinks: a null sink on PipeWire, a pipe sink on the daemon. Its recording
// ends where the sink is removed, rather than following the stream.
struct SecondSink {
  Server server;       // its sink is the new one
  std::string module;  // to unload, as `pactl unload-module` takes it
};
SecondSink add_sink(const Server& server, const std::string& name);

// Which client library the server sees playing for `pid`, or "none" when
// it has no stream of that process.
std::string client_api_of(const Server& server, pid_t pid);

// How far ahead of what is heard `server`'s sink renders, as the server
// configured it, in ms; 0 when it does not say.
double sink_latency_ms(const Server& server);

// What a PulseAudio desktop's ALSA configuration adds, from the package
// that the test script unpacked: a hook that makes ALSA's default device
// the pulse plugin where a PulseAudio server runs, asking libpulse.
std::string pulse_alsa_hook();

// An environment in which no sound server can be reached.
proc::Env without_server();

// How a test hears the programs: through a PipeWire of its own, or through
// a PulseAudio daemon of its own, by its null sink's monitor recorded with a
// short or a long latency (the sink's own latency follows it), by a pipe
// sink, which never rewinds and so shows what the sink itself played, or by
// an ALSA sink on a PipeWire of its own, as a desktop's daemon plays into its
// card, that PipeWire recording what the daemon sent it.
enum class Hearing { pipewire, monitor_10ms, monitor_200ms, pipe, alsa_sink };

// A server of the test's own, with a null sink as its default, which the
// test may kill or freeze without harming any other test.
class PrivateServer {
 public:
  PrivateServer() = default;
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  virtual ~PrivateServer() = default;

  // Its env reaches this server and no other.
  const Server& server() const { return server_; }
  // Sends `signal` to the server's processes.
  virtual void signal(int signal) = 0;
  // Kills them, and returns once they are gone, as after a crash.
  virtual void kill_and_reap() = 0;
  // Sends `signal` to the process that answers the programs' connections.
  virtual void signal_front_end(int signal) = 0;
  // Kills that process, and starts it again `gone` later.
  virtual void restart_front_end(std::chrono::milliseconds gone) = 0;

 protected:
  const proc::TempDir runtime_;  // goes last, after the processes
  Server server_;
};

// PipeWire with its session manager and PulseAudio interface.
class PipeWireServer final : public PrivateServer {
 public:
  PipeWireServer();
  ~PipeWireServer() override;
  // The graph and its PulseAudio interface; the session manager is left be.
  void signal(int signal) override;
  void kill_and_reap() override;
  // The PulseAudio interface.
  void signal_front_end(int signal) override;
  void restart_front_end(std::chrono::milliseconds gone) override;
  // How often the PulseAudio interface has said that a stream of `client`
  // (its application name) ran dry: it had to play silence in the stream's
  // place. It says so at most once in 2 s, of all its streams.
  // Only those before byte `before` of the stream count: one at its end,
  // once all was played, is no stream that ran dry.
  std::size_t underflows(const std::string& client, long before = LONG_MAX) const;
  // How many playback streams a client named `client` asked the PulseAudio
  // interface for, as it says at level info.
  std::size_t playback_streams(const std::string& client) const;
  // How often a client named `client` asked the PulseAudio interface to
  // drain its stream, and how often the interface said it had drained.
  std::size_t drains_asked(const std::string& client) const;
  std::size_t drains_done(const std::string& client) const;

 private:
  std::vector<std::unique_ptr<proc::Background>> processes_;
  std::vector<std::string> pulse_argv_;  // the PulseAudio interface, as started
  proc::Env pulse_env_;
  int restarts_ = 0;
};

// The PulseAudio daemon itself, run from the package that the test script
// unpacked (it cannot be installed beside PipeWire's PulseAudio interface).
class PulseAudioServer final : public PrivateServer {
 public:
  explicit PulseAudioServer(Hearing hearing, unsigned rate = 48000, unsigned fragment_ms = 0);
  ~PulseAudioServer() override;
  // The daemon; not the PipeWire that an ALSA sink plays into.
  void signal(int signal) override;
  void kill_and_reap() override;
  // The daemon too.
  void signal_front_end(int signal) override { this->signal(signal); }
  void restart_front_end(std::chrono::milliseconds gone) override;
  // How often the daemon has said, at log level debug, that it acknowledged
  // the drain of a stream named `stream`.
  std::size_t drains_acknowledged(const std::string& stream) const;

 private:
  std::unique_ptr<PipeWireServer> pipewire_;  // under an ALSA sink
  std::unique_ptr<proc::Background> daemon_;
  std::vector<std::string> daemon_argv_;  // as started
  proc::Env daemon_env_;
  int restarts_ = 0;
};

}  // namespace sound
