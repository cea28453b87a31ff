#include "sound_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hold_witness.h"

namespace sound {
namespace {

using namespace std::chrono_literals;

long file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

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

// How often a server's log at `path` holds `said`.
std::size_t times_said(const std::string& path, const std::string& said) {
  const std::string log = proc::slurp(path);
  std::size_t count = 0;
  for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
    ++count;
  }
  return count;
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

std::string watch_log_of(const std::string& graph_log, const char* kind) {
  return std::filesystem::path(graph_log).parent_path() / (std::string("graph_watch") + kind);
}

std::optional<Server> find_server() {
  const char* sink = std::getenv(kSinkVariable);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (sink == nullptr || runtime == nullptr) return std::nullopt;
  if (file_size(std::string(runtime) + "/pipewire-0") < 0) return std::nullopt;
  // Its log is the script's, not ours to read.
  return Server{sink, proc::inherited_env(), Kind::pipewire, sink_recording(sink), 48000, ""};
}

namespace {

// What PipeWire logs of a cycle that its graph did not finish.
constexpr const char* kUnfinishedCycle = "graph not finished";
// And of each node that it waited for in vain, after it.
constexpr const char* kLateNode = "client too slow";

// The state the line gives the node named `name` in, " woken", " at work"
// or " late", or "": "<name>-<id> <state>".
std::string state_of(const std::string& line, const std::string& name) {
  const std::string named = " " + name + "-";
  for (std::size_t at = line.find(named); at != std::string::npos; at = line.find(named, at + 1)) {
    std::size_t id = at + named.size();
    const std::size_t digits = id;
    while (id < line.size() && std::isdigit(static_cast<unsigned char>(line[id])) != 0) ++id;
    if (id == digits || id == line.size() || line[id] != ' ') continue;
    return line.substr(id, line.find(',', id) - id);
  }
  return "";
}

std::string recorder_state(const std::string& line) { return state_of(line, "sink_recorder"); }

}  // namespace

bool recorder_at_work(const std::string& line) { return recorder_state(line) == " at work"; }

bool held_by(const std::string& line, const std::string& node) {
  if (line.find(kSkippedCycle) == std::string::npos || !recorder_state(line).empty()) return false;
  const std::string state = state_of(line, node);
  return state == " at work" || state == " late";
}

bool caught_at_work(const std::string& line) {
  return line.find(kSkippedCycle) != std::string::npos &&
         line.find(" at work") != std::string::npos;
}

bool held(const std::string& line, double when, const std::vector<HoldWitness::Hold>& holds) {
  const std::size_t skipped = line.find(kSkippedCycle);
  if (skipped == std::string::npos) return false;
  // No node left in it: the driver itself woke a cycle late, held where a
  // witness on another core may have seen nothing.
  if (line.find(", ", skipped) == std::string::npos) return true;
  if (caught_at_work(line) || line.find(" late") != std::string::npos) return true;
  if (recorder_state(line) == " woken") return true;
  // The line is stamped with the cycle that began once the hold was over, at
  // most two of the longest cycles (2048 frames) after it began.
  return std::any_of(holds.begin(), holds.end(), [&](const HoldWitness::Hold& hold) {
    return when >= hold.began && when <= hold.began + hold.ms / 1000 + 0.1;
  });
}

namespace {

// The samples in a recording so far: mono, 16-bit, after a 44-byte header.
long samples_in(const std::string& wav) { return (file_size(wav) - 44) / 2; }

// What the servers' processes logged of a take: where each log stood
// before it, and what it said of faults after.
class ServerLogs {
 public:
  explicit ServerLogs(const Server& server)
      : graph_(server.graph_log), watch_(graph_.empty() ? "" : watch_log_of(graph_)) {
    const auto dir = server.env.find("XDG_RUNTIME_DIR");
    if (dir != server.env.end()) dir_ = dir->second;
    for (const std::filesystem::path& log : logs_in(dir_)) at_.emplace_back(log, file_size(log));
    for (const std::filesystem::path& log : {graph_, watch_}) {
      if (!log.empty() && !known(log)) at_.emplace_back(log, file_size(log));
    }
  }

  // A stream that ran dry, a device that ran out, or a cycle that the graph
  // did not finish, each with the log that said it.
  std::string faults() const {
    std::string said;
    // And from their start, those of a server restarted during the take.
    std::vector<std::pair<std::filesystem::path, long>> logs = at_;
    for (const std::filesystem::path& log : logs_in(dir_)) {
      if (!known(log)) logs.emplace_back(log, 0);
    }
    for (const auto& [path, from] : logs) {
      for (const std::string& line : since(path, from)) {
        for (const char* fault :
             {"UNDERFLOW", "underrun read", "not finished", "too slow", "missed", "non-active",
              "XRun!", "Underrun!", "Buffer underrun", "end of underrun", kSkippedCycle}) {
          if (line.find(fault) != std::string::npos) {
            said += "\n  " + path.filename().string() + ": " + line;
            break;
          }
        }
      }
    }
    return said;
  }

  // Now, on the raw monotonic clock that stamps PipeWire's log.
  static double now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  // PipeWire says that its graph did not finish a cycle at most once in 2 s:
  // after it said so, waits until it would say so again.
  static void await_a_graph_that_would_say(const Server& server) {
    if (server.graph_log.empty()) return;
    std::ifstream log(server.graph_log);
    log.seekg(0, std::ios::end);
    log.seekg(std::max<std::streamoff>(0, log.tellg() - std::streamoff{64 * 1024}));
    double said = -1;
    for (std::string line; std::getline(log, line);) {
      if (line.find(kUnfinishedCycle) != std::string::npos) said = stamp_of(line);
    }
    if (said < 0) return;
    const double quiet = said + 2.1 - now();
    if (quiet > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(quiet, 2.1)));
  }

  // The graph's profiler sends its reports once a second: waits until the
  // watch has been sent those of every cycle until now, or for a second and
  // a half, should the graph have stopped.
  static void await_the_watch(const Server& server) {
    if (server.graph_log.empty()) return;
    const std::filesystem::path out = watch_log_of(server.graph_log, ".out");
    const double until = now();
    while (last_sent(out) < until && now() < until + 1.5) std::this_thread::sleep_for(20ms);
  }

  // The first cycle that the recorder's graph did not finish outside
  // [`from`, `to`), by its log or its profiler, or in which the recorder
  // itself was late, or "". Its driver then plays on without what was late,
  // the program's stream among it: a gap that no client can prevent. A harm
  // within [`from`, `to`) may make the program late, never the recorder.
  // `holds`, the witness's, place holds of the machine among the cycles.
  std::string unfinished_cycle(double from, double to,
                               const std::vector<HoldWitness::Hold>& holds) const {
    for (const auto& [path, at] : at_) {
      if (path != graph_ && path != watch_) continue;
      for (const std::string& line : since(path, at)) {
        const double when = stamp_of(line);
        const bool unfinished = path == graph_ ? line.find(kUnfinishedCycle) != std::string::npos
                                               : held(line, when, holds);
        if (unfinished && (when < from || when >= to || recorder_at_work(line))) return line;
        if (line.find(kLateNode) != std::string::npos &&
            line.find("(sink_recorder-") != std::string::npos) {
          return line;
        }
      }
    }
    return "";
  }

 private:
  // "[D][12202.815369] pw.node ..."
  static double stamp_of(const std::string& line) {
    const std::size_t stamp = line.find("][");
    return stamp == std::string::npos ? -1 : std::strtod(line.c_str() + stamp + 2, nullptr);
  }

  // "received 12202.815369", the last such line of graph_watch's output.
  static double last_sent(const std::filesystem::path& out) {
    const std::string said = proc::slurp(out);
    const std::size_t at = said.rfind("received ");
    return at == std::string::npos ? -1 : std::strtod(said.c_str() + at + 9, nullptr);
  }

  // Whether the take's start placed `log`.
  bool known(const std::filesystem::path& log) const {
    return std::any_of(at_.begin(), at_.end(), [&](const auto& at) { return at.first == log; });
  }

  // What each of a server's processes logs, in its runtime directory.
  static std::vector<std::filesystem::path> logs_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> logs;
    if (dir.empty() || !std::filesystem::is_directory(dir)) return logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".err") {
        logs.push_back(entry.path());
      }
    }
    return logs;
  }

  static std::vector<std::string> since(const std::filesystem::path& path, long from) {
    std::ifstream log(path);
    log.seekg(std::max(from, 0L));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path graph_;
  std::filesystem::path watch_;
  std::filesystem::path dir_;
  std::vector<std::pair<std::filesystem::path, long>> at_;
};

// The take that `during` is harming: when the harm began, by the log's clock
// and in samples of the file.
struct Harmed {
  std::string wav;
  double began = 0;
  long began_sample = 0;
};
Harmed* harmed = nullptr;

// How long after a harm the graph's and the recorder's misses stay its own.
constexpr double kHarmTailSeconds = 0.5;

// Whether the recorder's report, "sink_recorder: lost at 120 4800; …",
// places a loss outside [`from`, `to`), or cannot say where.
bool lost_outside(const std::string& report, long from, long to) {
  const std::size_t at = report.find(" at ");
  if (at == std::string::npos) return true;
  std::istringstream words(report.substr(at));
  std::string word;
  words >> word;  // "at"
  while (words >> word) {
    if (word == "and" || !std::isdigit(static_cast<unsigned char>(word[0]))) return true;
    const long sample = std::stol(word);
    if (sample < from || sample >= to) return true;
    if (word.back() == ';') break;
  }
  return false;
}

// In memory: a recorder whose write waits on a busy disk misses a cycle of
// the graph, and the take loses it.
std::string recordings_parent() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

std::vector<std::string> recording_into(const Server& server, const std::string& wav) {
  std::vector<std::string> argv = server.recorder;
  argv.push_back(wav);
  return argv;
}

// Returns once audio is flowing into `wav` (a null sink's monitor may take
// seconds to deliver its first data).
void await_sound(const Server& server, const std::string& wav, proc::Background& recorder) {
  const long rate = server.record_rate;  // mono, 16-bit, after a 44-byte header
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (file_size(wav) < 44 + rate / 10 * 2) {
    if (!recorder.running() || std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the recorder did not start: " + recorder.stop(SIGKILL).err);
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Returns just after the recorder next writes to `wav`, or after 200 ms,
// so that what the file holds places a moment in it to within a write.
void await_a_write(const std::string& wav) {
  const long written = file_size(wav);
  const auto at_most = std::chrono::steady_clock::now() + 200ms;
  while (file_size(wav) == written && std::chrono::steady_clock::now() < at_most) {
    std::this_thread::sleep_for(100us);
  }
}

}  // namespace

Take record_once(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
                 const std::function<void(proc::Background&)>& during,
                 const std::function<void()>& before, Harm harm) {
  const proc::TempDir dir(recordings_parent());
  const std::string wav = dir / "take.wav";
  const long rate = server.record_rate;
  proc::Background recorder(recording_into(server, wav), server.env, dir / "recorder");
  // Start the program only once audio is flowing into the file.
  await_sound(server, wav, recorder);
  ServerLogs::await_a_graph_that_would_say(server);
  // Start it just as the recorder has written, to place the start in the file.
  await_a_write(wav);
  if (before) before();
  const ServerLogs logs(server);
  Take take;
  take.started_ms = static_cast<double>(samples_in(wav)) * 1000 / static_cast<double>(rate);
  take.started_at = std::chrono::steady_clock::now();
  const HoldWitness witness;
  proc::Background program(argv, env, dir / "program");
  // What the graph and the recorder do in the harm, and for half a second
  // after it, is the test's. The harms' own late cycles come as they begin
  // and while they last; a longer tail let a cycle that the load cost 0.8 s
  // after a sink move be judged as the program's.
  Harmed harm_window{wav};
  if (harm == Harm::intended) harmed = &harm_window;
  if (during) during(program);
  harmed = nullptr;
  double unjudged_to = 0;
  long unjudged_to_sample = 0;
  if (harm == Harm::intended) {
    unjudged_to = ServerLogs::now() + kHarmTailSeconds;
    unjudged_to_sample =
        samples_in(wav) + static_cast<long>(static_cast<double>(rate) * kHarmTailSeconds);
  }
  take.outcome = program.wait(120s);
  // The tail reaches the file within the sink's latency: wait for 300 ms
  // more of the recording, however slow the recorder is to write it.
  const long tail = file_size(wav) + rate * 3 / 10 * 2;
  const auto tail_due = std::chrono::steady_clock::now() + 10s;
  while (file_size(wav) < tail && recorder.running() &&
         std::chrono::steady_clock::now() < tail_due) {
    std::this_thread::sleep_for(5ms);
  }
  // While the recorder keeps the graph going.
  ServerLogs::await_the_watch(server);
  // And sets the daemon's sink to render as far ahead as it asks.
  const bool own_sink = server.kind == Kind::pulseaudio && server.graph_log.empty();
  const double sink_ahead_ms = own_sink ? sink_latency_ms(server) : 0;
  // Sound the recorder missed would be blamed on the program.
  const proc::Outcome recorded = recorder.stop(SIGINT);
  if (recorded.exited && recorded.status == 3 &&
      lost_outside(recorded.err, harm_window.began_sample, unjudged_to_sample))
    throw IncompleteTake("the recording is not whole: " + recorded.err);
  if (!recorded.exited || (recorded.status != 0 && recorded.status != 3) || file_size(wav) < tail) {
    throw std::runtime_error("the recorder failed (status " + std::to_string(recorded.status) +
                             (recorded.exited ? "" : ", killed") + "): " + recorded.err);
  }
  const std::vector<HoldWitness::Hold> holds = witness.holds();
  const std::string late = logs.unfinished_cycle(harm_window.began, unjudged_to, holds);
  if (!late.empty()) throw IncompleteTake(kGraphVoid + late);
  // The daemon says nothing of a hold, whatever it cost. A sink that
  // renders further ahead than the hold lasted rides it out: only the 10 ms
  // sinks' takes lost sound so. On an ALSA sink it holds 100 ms ahead, and
  // the graph below it speaks for itself.
  for (const HoldWitness::Hold& hold : holds) {
    if (own_sink && hold.ms > sink_ahead_ms) {
      throw IncompleteTake(
          "the machine held its real-time threads longer than the daemon's sink "
          "renders ahead, of which it says nothing: " +
          HoldWitness::said(hold));
    }
  }
  take.recording = analysis::read_wav(wav);
  if (harm_window.began > 0) {
    take.harmed_ms =
        static_cast<double>(harm_window.began_sample) * 1000 / static_cast<double>(rate);
  }
  // Tells a gap of the server's from one of the program's, when the test fails.
  const std::string said = logs.faults();
  if (!said.empty()) std::printf("the servers logged during the take:%s\n", said.c_str());
  std::fflush(stdout);
  return take;
}

void harm_begins() {
  if (harmed == nullptr) return;
  harmed->began = ServerLogs::now();
  harmed->began_sample = samples_in(harmed->wav);
}

Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during,
            const std::function<void()>& before, Harm harm) {
  return made_again([&](int) { return record_once(server, argv, env, during, before, harm); });
}

Listener::Listener(const Server& server)
    : dir_(recordings_parent()),
      wav_(dir_ / "heard.wav"),
      recorder_(recording_into(server, wav_), server.env, dir_ / "recorder") {
  await_sound(server, wav_, recorder_);
  // As for a take: just as the recorder has written.
  await_a_write(wav_);
  known_ms = static_cast<double>(samples_in(wav_)) * 1000 / server.record_rate;
  known_at = std::chrono::steady_clock::now();
}

analysis::Recording Listener::heard() const { return analysis::read_wav(wav_); }

void Listener::stop() {
  const proc::Outcome recorded = recorder_.stop(SIGINT);
  if (recorded.exited && recorded.status == 3) {
    throw IncompleteTake("the recording is not whole: " + recorded.err);
  }
}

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
  for (const auto& [name, value] : backend.overrides) env[name] = value;
  return env;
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

proc::Env env_for_alsa_shape(const Server& server, const AlsaShape& shape,
                             const std::string& home) {
  std::ofstream config(home + "/.asoundrc");
  config << "pcm.!default {\n  type pipewire\n  rate " << shape.rate << "\n  format \""
         << shape.format << "\"\n  channels " << shape.channels << "\n}\n";
  // As on a machine with no sound server: nothing for libpulse to find.
  const std::string runtime = home + "/runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  proc::Env env = server.env;
  env["PIPEWIRE_RUNTIME_DIR"] = env.at("XDG_RUNTIME_DIR");
  env["XDG_RUNTIME_DIR"] = runtime;
  env["HOME"] = home;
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
      "graph", [&] { return file_size(runtime_ / "pipewire-0") >= 0; }, runtime_.path());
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
  return times_said(runtime_ / "pipewire-pulse.err", "[" + client + "] CREATE_PLAYBACK_STREAM ");
}

void PipeWireServer::kill_and_reap() {
  processes_[0]->stop(SIGKILL);
  processes_[1]->stop(SIGKILL);
}

std::size_t PipeWireServer::drains_asked(const std::string& client) const {
  return times_said(runtime_ / "pipewire-pulse.err", "[" + client + "] DRAIN ");
}

std::size_t PipeWireServer::drains_done(const std::string& client) const {
  return times_said(runtime_ / "pipewire-pulse.err", "[" + client + "] drained ");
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
  return times_said(runtime_ / "pulseaudio.err", "Drain acknowledged of '" + stream + "'");
}

std::unique_ptr<PrivateServer> private_server_for(const Backend& backend) {
  if (backend.hearing == Hearing::pipewire) return std::make_unique<PipeWireServer>();
  return std::make_unique<PulseAudioServer>(backend.hearing, backend.sink_rate,
                                            backend.fragment_ms);
}

}  // namespace sound
