#include "sound_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "void_take.h"

namespace sound {
namespace {

using namespace std::chrono_literals;

// Records `sink` of the PipeWire the environment names; `only_it`: and
// nothing else once it is removed.
std::vector<std::string> sink_recording(const std::string& sink, bool only_it = false) {
  if (only_it) return {SINK_RECORDER, "--only", sink, "48000"};
  return {SINK_RECORDER, sink, "48000"};
}

// What a daemon's pipe sink writes into `fifo`, as it plays it.
std::vector<std::string> pipe_recording(const std::string& fifo, unsigned rate) {
  return {"sox", "-q",     "--buffer", "1920", "-t", "raw", "-r", std::to_string(rate),
          "-e",  "signed", "-b",       "16",   "-c", "1",   fifo};
}

// The daemon's pipe sink `sink`, writing into `fifo`, timed by the clock as
// a card would be.
std::string pipe_sink(const std::string& sink, const std::string& fifo, unsigned rate) {
  return "module-pipe-sink sink_name=" + sink + " file=" + fifo +
         " format=s16le rate=" + std::to_string(rate) +
         " channels=1 use_system_clock_for_timing=yes";
}

// Waits until `ready`, or throws after 30 s with the end of what the
// server's processes said in `logs`. A start that once took over 10 s here
// left nothing to tell why; the bound is on the test's set-up, not on the
// programs.
void await(const std::string& what, const std::function<bool()>& ready, const std::string& logs) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::string said;
      for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".err") continue;
        const std::string text = proc::slurp(entry.path());
        if (text.empty()) continue;
        said += "\n" + entry.path().filename().string() + ": " +
                text.substr(text.size() > 800 ? text.size() - 800 : 0);
      }
      throw std::runtime_error("private sound server: no " + what + said);
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool succeeds(const std::vector<std::string>& argv, const proc::Env& env) {
  const proc::Outcome outcome = proc::run(argv, env, 5s);
  return outcome.exited && outcome.status == 0;
}

// The state in which the server at `env` lists `sink` (RUNNING, IDLE,
// SUSPENDED), or "" when it lists no sink of that name.
std::string state_of(const std::string& sink, const proc::Env& env) {
  std::istringstream lines(proc::run({"pactl", "list", "short", "sinks"}, env, 5s).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\t" + sink + "\t") != std::string::npos)
      return line.substr(line.rfind('\t') + 1);
  }
  return "";
}

}  // namespace

SecondSink add_sink(const Server& server, const std::string& name) {
  SecondSink second{server, ""};
  second.server.sink = name;
  std::vector<std::string> load{"pactl", "load-module"};
  if (server.kind == Kind::pipewire) {
    second.server.recorder = sink_recording(name, true);
    load.insert(load.end(), {"module-null-sink", "sink_name=" + name});
  } else {
    const std::string fifo = server.env.at("XDG_RUNTIME_DIR") + "/" + name + ".fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo);
    second.server.recorder = pipe_recording(fifo, server.record_rate);
    std::istringstream words(pipe_sink(name, fifo, server.record_rate));
    for (std::string word; words >> word;) load.push_back(word);
  }
  const proc::Outcome loaded = proc::run(load, server.env, 5s);
  if (!loaded.exited || loaded.status != 0) {
    throw std::runtime_error("no second sink: " + loaded.err);
  }
  second.module = loaded.out.substr(0, loaded.out.find('\n'));
  await(
      "second sink", [&] { return !state_of(name, server.env).empty(); },
      server.env.at("XDG_RUNTIME_DIR"));
  return second;
}

std::string client_api_of(const Server& server, pid_t pid) {
  if (server.kind == Kind::pulseaudio) {
    const proc::Outcome inputs = proc::run({"pactl", "list", "sink-inputs"}, server.env, 10s);
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    return inputs.out.find(owner) != std::string::npos ? "pulseaudio" : "none";
  }
  const proc::Outcome dump = proc::run({"pw-dump"}, server.env, 10s);
  const std::string owner = "\"application.process.id\": " + std::to_string(pid) + ",";
  for (std::size_t at = dump.out.find(owner); at != std::string::npos;
       at = dump.out.find(owner, at + 1)) {
    const std::string key = "\"client.api\": \"";
    const std::size_t api = dump.out.find(key, at);
    if (api != std::string::npos && api - at < 400) {
      const std::size_t begin = api + key.size();
      return dump.out.substr(begin, dump.out.find('"', begin) - begin);
    }
  }
  return "none";
}

double sink_latency_ms(const Server& server) {
  std::istringstream lines(proc::run({"pactl", "list", "sinks"}, server.env, 10s).out);
  bool ours = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Name: ") != std::string::npos) ours = line.ends_with("Name: " + server.sink);
    const std::size_t configured = line.find("configured ");
    if (ours && line.find("Latency: ") != std::string::npos && configured != std::string::npos) {
      return std::stod(line.substr(configured + 11)) / 1000;
    }
  }
  return 0;
}

std::string pulse_alsa_hook() {
  const std::string root = PULSEAUDIO_DIR;
  std::string hook = proc::slurp(root + "/usr/share/alsa/alsa.conf.d/pulse.conf");
  const std::string files = "/usr/share/alsa/pulse-alsa.conf";
  const std::size_t at = hook.find(files);
  if (at == std::string::npos) {
    throw std::runtime_error("no pulse hook for ALSA in " + root + " (scripts/install-deps test)");
  }
  return hook.replace(at, files.size(), root + files);
}

proc::Env without_server() {
  proc::Env env = proc::inherited_env();
  for (const char* name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS",
                           "PULSE_RUNTIME_PATH", kSinkVariable}) {
    env.erase(name);
  }
  // Lives as long as the process, like the environments made here.
  static const proc::TempDir empty;
  env["XDG_RUNTIME_DIR"] = empty.path();
  env["HOME"] = empty.path();
  return env;
}

PipeWireServer::PipeWireServer() {
  proc::Env& env = server_.env;
  env = without_server();
  env["XDG_RUNTIME_DIR"] = runtime_.path();
  const auto start = [&](std::vector<std::string> argv, const proc::Env& with) {
    const std::string log = runtime_ / argv.back();
    processes_.push_back(std::make_unique<proc::Background>(argv, with, log));
  };
  // At level debug its nodes say when the graph did not finish a cycle.
  proc::Env graph_env = env;
  graph_env["PIPEWIRE_DEBUG"] = "3,pw.node:4";
  start({"pipewire"}, graph_env);
  await(
      "graph", [&] { return proc::file_size(runtime_ / "pipewire-0") >= 0; }, runtime_.path());
  // pipewire-pulse fails to start when its folder appears between its own
  // check and mkdir, as it does when a client (pactl, below) makes it first.
  std::filesystem::create_directory(runtime_ / "pulse");
  std::filesystem::permissions(runtime_ / "pulse", std::filesystem::perms::owner_all);
  // At level info it says when a stream runs dry (see underflows()), at
  // most once in 2 s, and when a stream's node missed a wakeup; at debug,
  // each cycle a stream had too little for (its protocol), a stream's node
  // that handed the graph nothing (its client node), or that was woken while
  // not playing (its nodes).
  pulse_env_ = env;
  pulse_env_["PIPEWIRE_DEBUG"] = "3,mod.client-node:4,mod.protocol-pulse:4,pw.node:4";
  pulse_argv_ = {"pipewire-pulse"};
  start(pulse_argv_, pulse_env_);
  // The session manager wants a bus of its own; the rest needs none.
  start({"dbus-run-session", "--", "wireplumber"}, env);
  await(
      "PulseAudio interface",
      [&] {
        return succeeds({"pactl", "info"}, env);
      },
      runtime_.path());
  server_.sink = "tones_private";
  server_.recorder = sink_recording(server_.sink);
  server_.graph_log = runtime_ / "pipewire.err";
  // The graph's log leaves out cycles that its profiler reports.
  processes_.push_back(std::make_unique<proc::Background>(
      std::vector<std::string>{GRAPH_WATCH}, env, watch_log_of(server_.graph_log, "")));
  await(
      "graph watch",
      [&] {
        return proc::slurp(watch_log_of(server_.graph_log, ".out")).find("watching") !=
               std::string::npos;
      },
      runtime_.path());
  // Made in the graph itself, as a card's sink is: a null sink of the
  // PulseAudio interface's goes with it when it is restarted, and the
  // streams come back to a stand-in.
  if (!succeeds({"pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=" + server_.sink +
                     " media.class=Audio/Sink audio.channels=2 audio.position=\"FL,FR\""
                     " monitor.channel-volumes=true node.driver=true object.linger=true }"},
                env)) {
    throw std::runtime_error("private sound server: no null sink");
  }
  await(
      "default sink",
      [&] {
        return succeeds({"pactl", "set-default-sink", server_.sink}, env) &&
               proc::run({"pactl", "get-default-sink"}, env, 5s).out == server_.sink + "\n";
      },
      runtime_.path());
}

PipeWireServer::~PipeWireServer() {
  // Thaw first, so that a frozen server can be killed and reaped.
  this->signal(SIGCONT);
  processes_[0]->stop(SIGKILL);
  processes_[1]->stop(SIGKILL);
  // The session manager quits without its graph, and its bus goes with it.
  if (processes_.size() > 2) processes_[2]->wait(5s);
}

std::size_t PipeWireServer::underflows(const std::string& client, long before) const {
  const std::string log = proc::slurp(runtime_ / "pipewire-pulse.err");
  const std::string said = "[" + client + "]: UNDERFLOW ";
  std::size_t count = 0;
  for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
    // "[tone]: UNDERFLOW channel:0 offset:67584"
    const std::size_t offset = log.find("offset:", at);
    const std::size_t end = log.find('\n', at);
    if (offset < end && std::strtol(log.c_str() + offset + 7, nullptr, 10) >= before) continue;
    ++count;
  }
  return count;
}

std::size_t PipeWireServer::playback_streams(const std::string& client) const {
  return proc::times_said(runtime_ / "pipewire-pulse.err",
                          "[" + client + "] CREATE_PLAYBACK_STREAM ");
}

void PipeWireServer::kill_and_reap() {
  processes_[0]->stop(SIGKILL);
  processes_[1]->stop(SIGKILL);
}

std::size_t PipeWireServer::drains_asked(const std::string& client) const {
  return proc::times_said(runtime_ / "pipewire-pulse.err", "[" + client + "] DRAIN ");
}

std::size_t PipeWireServer::drains_done(const std::string& client) const {
  return proc::times_said(runtime_ / "pipewire-pulse.err", "[" + client + "] drained ");
}

void PipeWireServer::signal(int signal) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (processes_[i]->running()) kill(processes_[i]->pid(), signal);
  }
}

void PipeWireServer::signal_front_end(int signal) {
  if (processes_[1]->running()) kill(processes_[1]->pid(), signal);
}

void PipeWireServer::restart_front_end(std::chrono::milliseconds gone) {
  processes_[1]->stop(SIGKILL);
  std::this_thread::sleep_for(gone);
  processes_[1] = std::make_unique<proc::Background>(
      pulse_argv_, pulse_env_, runtime_ / ("pipewire-pulse-" + std::to_string(++restarts_)));
}

PulseAudioServer::PulseAudioServer(Hearing hearing, unsigned rate, unsigned fragment_ms) {
  namespace fs = std::filesystem;
  const fs::path root = PULSEAUDIO_DIR;
  const fs::path daemon = root / "usr/bin/pulseaudio";
  if (!fs::exists(daemon)) {
    throw std::runtime_error("no PulseAudio daemon unpacked in " + root.string() +
                             " (scripts/install-deps test)");
  }
  fs::path modules;
  for (const auto& entry : fs::directory_iterator(root / "usr/lib")) {
    if (entry.path().filename().string().starts_with("pulse-")) modules = entry.path() / "modules";
  }

  server_.kind = Kind::pulseaudio;
  server_.env = without_server();
  server_.env["XDG_RUNTIME_DIR"] = runtime_.path();
  const std::string fifo = runtime_ / "pipe";
  server_.record_rate = rate;
  std::ofstream config(runtime_ / "default.pa");
  config << "load-module module-native-protocol-unix\n";
  if (hearing == Hearing::alsa_sink) {
    pipewire_ = std::make_unique<PipeWireServer>();
    const Server& below = pipewire_->server();
    server_.sink = "tones_alsa";
    // Its own rate and one channel, so that the daemon passes our samples
    // through as they are, as it would to a card that takes them. Woken by
    // the device rather than by the daemon's timer, which rewinds what it
    // wrote ahead: PipeWire's device cannot take it back, and the tones
    // after a pause came out off pitch.
    config << "load-module module-alsa-sink device=pipewire sink_name=" << server_.sink
           << " rate=" << rate << " channels=1 format=s16le tsched=0";
    if (fragment_ms > 0) {
      config << " fragments=4 fragment_size=" << rate / 1000 * fragment_ms * sizeof(std::int16_t);
    }
    config << "\n";
    server_.recorder = {"env", "XDG_RUNTIME_DIR=" + below.env.at("XDG_RUNTIME_DIR")};
    server_.recorder.insert(server_.recorder.end(), below.recorder.begin(), below.recorder.end());
    server_.graph_log = below.graph_log;
  } else if (hearing == Hearing::pipe) {
    server_.sink = "tones_pipe";
    config << "load-module " << pipe_sink(server_.sink, fifo, rate) << "\n";
    server_.recorder = pipe_recording(fifo, rate);
  } else {
    server_.sink = "tones_null";
    config << "load-module module-null-sink sink_name=" << server_.sink << " rate=" << rate << "\n";
    const int latency_ms = hearing == Hearing::monitor_200ms ? 200 : 10;
    server_.recorder = {"parec",
                        "-d",
                        server_.sink + ".monitor",
                        "--latency-msec=" + std::to_string(latency_ms),
                        "--rate=" + std::to_string(rate),
                        "--channels=1",
                        "--format=s16le",
                        "--file-format=wav"};
  }
  config << "set-default-sink " << server_.sink << "\n";
  // Its monitor stays the default source, so that its recorder is not moved
  // to another sink's monitor when a test makes that sink the default.
  if (hearing == Hearing::monitor_10ms || hearing == Hearing::monitor_200ms) {
    config << "set-default-source " << server_.sink << ".monitor\n";
  }
  config.close();

  // Only the daemon looks in the unpacked package for its own libraries.
  proc::Env env = server_.env;
  env["HOME"] = runtime_.path();
  env["LD_LIBRARY_PATH"] =
      (root / "usr/lib/x86_64-linux-gnu/pulseaudio").string() + ":" + modules.string();
  std::vector<std::string> argv{daemon,
                                "-n",
                                "-F",
                                runtime_ / "default.pa",
                                "--daemonize=no",
                                "--exit-idle-time=-1",
                                "--use-pid-file=no",
                                "--dl-search-path=" + modules.string(),
                                "--log-target=stderr",
                                "--log-level=debug"};
  if (pipewire_) {
    // An ALSA sink reaches its PipeWire through PipeWire's ALSA plugin.
    env["PIPEWIRE_RUNTIME_DIR"] = pipewire_->server().env.at("XDG_RUNTIME_DIR");
    // That plugin (before PipeWire 0.3.85) leaves its poll descriptor
    // ready while the device is full, until PipeWire next plays it, so the
    // sink's thread spins until then; before PipeWire first plays it that
    // may take over 200 ms, and the kernel kills a real-time thread that
    // runs so long without sleeping: the whole daemon, silently.
    argv.emplace_back("--realtime=no");
  }
  daemon_argv_ = argv;
  daemon_env_ = env;
  daemon_ = std::make_unique<proc::Background>(argv, env, runtime_ / "pulseaudio");
  await(
      "PulseAudio daemon",
      [&] {
        if (!daemon_->running())
          throw std::runtime_error("PulseAudio daemon: " +
                                   proc::slurp(runtime_ / "pulseaudio.err"));
        return succeeds({"pactl", "info"}, server_.env);
      },
      runtime_.path());
  await(
      "default sink open",
      [&] {
        const std::string state = state_of(server_.sink, server_.env);
        return (state == "IDLE" || state == "RUNNING") &&
               proc::run({"pactl", "get-default-sink"}, server_.env, 5s).out == server_.sink + "\n";
      },
      runtime_.path());
  // The take starts once the PipeWire below plays what the daemon sends:
  // its null sink runs for nothing else.
  if (pipewire_) {
    await(
        "PipeWire playing the ALSA sink",
        [&] { return state_of(pipewire_->server().sink, pipewire_->server().env) == "RUNNING"; },
        runtime_.path());
  }
}

PulseAudioServer::~PulseAudioServer() {
  this->signal(SIGCONT);
  daemon_->stop(SIGKILL);
}

void PulseAudioServer::kill_and_reap() { daemon_->stop(SIGKILL); }

void PulseAudioServer::signal(int signal) {
  if (daemon_->running()) kill(daemon_->pid(), signal);
}

void PulseAudioServer::restart_front_end(std::chrono::milliseconds gone) {
  daemon_->stop(SIGKILL);
  std::this_thread::sleep_for(gone);
  daemon_ = std::make_unique<proc::Background>(
      daemon_argv_, daemon_env_, runtime_ / ("pulseaudio-" + std::to_string(++restarts_)));
}

std::size_t PulseAudioServer::drains_acknowledged(const std::string& stream) const {
  return proc::times_said(runtime_ / "pulseaudio.err", "Drain acknowledged of '" + stream + "'");
}

}  // namespace sound
