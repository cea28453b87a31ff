// The private sound server that the test script starts, whose null sink
// lets a test hear what the programs play.
#pragma once

#include <chrono>
#include <climits>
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
inline constexpr double kCycleMs = 1024 * 1000.0 / 48000;

// Names the null sink that the benchmark's script made the default.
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

// What graph_watch, beside each private PipeWire, says of a cycle that the
// graph began and never completed, from the graph's profiler.
inline constexpr const char* kSkippedCycle = "cycle not completed";

// Whether graph_watch's `line`, stamped `when`, tells of a hold of the
// machine: the driver itself woke late, a node was at work as the driver went
// on (or finished only after), the recorder had yet to start, or the
// witness's `holds` place one then. A node that goes or stops while woken
// leaves such a cycle too (the program's, as it ends or is paused), but is
// only woken in it.
bool held(const std::string& line, double when, const std::vector<HoldWitness::Hold>& holds);

// Whether such a line finds the recorder at work as the driver went on: its
// thread stopped mid-cycle, which no harm of a test's does. A harm that
// stops the program or its server leaves the recorder woken or late,
// waiting on what it stopped, but never at work.
bool recorder_at_work(const std::string& line);
// Whether such a line finds the node named `node` (a stream, by the name its
// server gives it) at work or late while the recorder kept time: the graph
// waited on that stream, not on a machine that held every thread.
bool held_by(const std::string& line, const std::string& node);
// Whether such a line tells of a cycle the driver went on from while a node
// was still at work in it: a stop of that node's process caught mid-cycle
// takes that cycle of its stream with it.
bool caught_at_work(const std::string& line);
// Where graph_watch writes beside `graph_log`: `kind` ".err" for what it
// says, ".out" for when it was last sent the profiler's reports, "" for
// the two without their ending.
std::string watch_log_of(const std::string& graph_log, const char* kind = ".err");

// The server that the benchmark's script starts, when it runs.
std::optional<Server> find_server();

struct Take {
  proc::Outcome outcome;
  analysis::Recording recording;
  // Where in the recording the program was started, known to within one of
  // the recorder's buffers (a graph cycle, some 21 ms), and when.
  double started_ms = 0;
  std::chrono::steady_clock::time_point started_at;
  // Where in the recording the harm began, at most a recorder's buffer
  // early, or -1 where none was said to.
  double harmed_ms = -1;
};

// Whether a take's `during` stops the program or the server on purpose, so
// that a cycle the graph did not finish, or the recorder missed, from when
// it calls `harm_begins()` (or from the start) until half a second after it
// returns may be the test's own doing: not one in which the recorder itself
// was late.
enum class Harm { none, intended };
void harm_begins();

// A take that the recorder says it missed part of, or in which the graph it
// records did not finish a cycle: it measured nothing.
struct IncompleteTake : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a take void for a cycle the graph did not finish says so: the graph
// names the cause, not the recorder or the witness.
inline constexpr const char* kGraphVoid = "the graph did not finish a cycle: ";

// Makes a take with `make(n)`, n counting from 1, and again, at most twice,
// while it throws IncompleteTake, saying so. Such a take measured nothing,
// of the program or of the server; any other is the verdict, whatever it
// shows. The machine's holds come a few in 15 to 20 s: a take is made again
// once 20 s have passed without one, or 45 s.
template <typename Make>
auto made_again(Make make) -> decltype(make(1)) {
  constexpr int kTakes = 3;
  for (int made = 1;; ++made) {
    try {
      return make(made);
    } catch (const IncompleteTake& void_take) {
      if (made == kTakes) throw;
      std::printf("take %d of %d is void, made again: %s\n", made, kTakes, void_take.what());
      std::fflush(stdout);
      await_a_quiet_machine(std::chrono::seconds(20), std::chrono::seconds(45));
    }
  }
}

// Records the sink while `argv` runs to its end. `before` runs just before
// the program is started, `during` once it has been, while it plays. Throws
// IncompleteTake where the recorder says it missed part of what the sink
// played, or the graph it records did not finish a cycle unharmed.
Take record_once(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
                 const std::function<void(proc::Background&)>& during = {},
                 const std::function<void()>& before = {}, Harm harm = Harm::none);

// The same, made again while the take is void.
Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during = {},
            const std::function<void()>& before = {}, Harm harm = Harm::none);

// The server's recorder, running into a file of its own while this lives,
// for a test that acts on what has been heard so far. Unlike a take's, it
// is never judged, so its server may be harmed however the test likes.
class Listener {
 public:
  // Returns once sound flows into the file.
  explicit Listener(const Server& server);
  // What has been recorded so far.
  analysis::Recording heard() const;
  // Stops the recorder, and throws IncompleteTake where it says it missed
  // part of what the sink played.
  void stop();

  // Where in the recording it stood at a time, as a take's start.
  double known_ms = 0;
  std::chrono::steady_clock::time_point known_at;

 private:
  const proc::TempDir dir_;
  const std::string wav_;
  proc::Background recorder_;
};

// A second sink on a server, for a test that moves a stream between
// sinks: a null sink on PipeWire, a pipe sink on the daemon. Its recording
// ends where the sink is removed, rather than following the stream.
struct SecondSink {
  Server server;       // its sink is the new one
  std::string module;  // to unload, as `pactl unload-module` takes it
};
SecondSink add_sink(const Server& server, const std::string& name);

// How a test hears the programs: through a PipeWire of its own, or through
// a PulseAudio daemon of its own, by its null sink's monitor recorded with a
// short or a long latency (the sink's own latency follows it), by a pipe
// sink, which never rewinds and so shows what the sink itself played, or by
// an ALSA sink on a PipeWire of its own, as a desktop's daemon plays into its
// card, that PipeWire recording what the daemon sent it.
enum class Hearing { pipewire, monitor_10ms, monitor_200ms, pipe, alsa_sink };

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

// A server of the test's own to reach through `backend`.
std::unique_ptr<PrivateServer> private_server_for(const Backend& backend);

}  // namespace sound
