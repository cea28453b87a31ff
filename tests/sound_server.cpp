#include "sound_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace sound {
namespace {

using namespace std::chrono_literals;

constexpr long kRecordRate = 48000;  // mono, 16-bit, after a 44-byte header

long file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

}  // namespace

std::optional<Server> find_server() {
  const char* sink = std::getenv(kSinkVariable);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (sink == nullptr || runtime == nullptr) return std::nullopt;
  if (file_size(std::string(runtime) + "/pipewire-0") < 0) return std::nullopt;
  return Server{sink, proc::inherited_env()};
}

Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during) {
  const proc::TempDir dir;
  const std::string wav = dir / "take.wav";
  proc::Background recorder(
      {"pw-record", "--target", server.sink, "-P", "{ stream.capture.sink = true }", "--rate",
       std::to_string(kRecordRate), "--channels", "1", "--format", "s16", wav},
      server.env, dir / "recorder");
  // Start the program only once audio is flowing into the file.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (file_size(wav) < 44 + kRecordRate / 10 * 2) {
    if (!recorder.running() || std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("pw-record did not start: " + recorder.stop(SIGKILL).err);
    }
    std::this_thread::sleep_for(5ms);
  }
  // Start it just as the recorder has written, to place the start in the file.
  const long before = file_size(wav);
  const auto at_most = std::chrono::steady_clock::now() + 200ms;
  while (file_size(wav) == before && std::chrono::steady_clock::now() < at_most) {
    std::this_thread::sleep_for(100us);
  }
  Take take;
  take.started_ms = static_cast<double>(file_size(wav) - 44) * 1000 / 2 / kRecordRate;
  proc::Background program(argv, env, dir / "program");
  if (during) during(program);
  take.outcome = program.wait(120s);
  std::this_thread::sleep_for(300ms);  // let the tail reach the file
  recorder.stop(SIGINT);
  take.recording = analysis::read_wav(wav);
  return take;
}

const std::vector<Backend>& backends() {
  static const std::vector<Backend> all{
      {"libpulse", "pipewire-pulse", {}},
      {"alsa", "alsa", {{"PULSE_SERVER", "unix:/nonexistent"}}},
  };
  return all;
}

proc::Env env_for(const Server& server, const Backend& backend) {
  proc::Env env = server.env;
  for (const auto& [name, value] : backend.overrides) env[name] = value;
  return env;
}

std::string client_api_of(const Server& server, pid_t pid) {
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

PrivateServer::PrivateServer() {
  proc::Env& env = server_.env;
  env = without_server();
  env["XDG_RUNTIME_DIR"] = runtime_.path();
  const auto start = [&](std::vector<std::string> argv) {
    const std::string log = runtime_ / argv.back();
    processes_.push_back(std::make_unique<proc::Background>(argv, env, log));
  };
  const auto await = [&](const std::string& what, const std::function<bool()>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("private sound server: no " + what);
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto succeeds = [&](const std::vector<std::string>& argv) {
    const proc::Outcome outcome = proc::run(argv, env, 5s);
    return outcome.exited && outcome.status == 0;
  };
  start({"pipewire"});
  await("graph", [&] { return file_size(runtime_ / "pipewire-0") >= 0; });
  start({"pipewire-pulse"});
  // The session manager wants a bus of its own; the rest needs none.
  start({"dbus-run-session", "--", "wireplumber"});
  await("PulseAudio interface", [&] { return succeeds({"pactl", "info"}); });
  server_.sink = "tones_private";
  if (!succeeds({"pactl", "load-module", "module-null-sink", "sink_name=" + server_.sink})) {
    throw std::runtime_error("private sound server: no null sink");
  }
  await("default sink", [&] {
    return succeeds({"pactl", "set-default-sink", server_.sink}) &&
           proc::run({"pactl", "get-default-sink"}, env, 5s).out == server_.sink + "\n";
  });
}

PrivateServer::~PrivateServer() {
  // Thaw first, so that a frozen server can be killed and reaped.
  this->signal(SIGCONT);
  processes_[0]->stop(SIGKILL);
  processes_[1]->stop(SIGKILL);
  // The session manager quits without its graph, and its bus goes with it.
  if (processes_.size() > 2) processes_[2]->wait(5s);
}

void PrivateServer::signal(int signal) {
  // The graph and its PulseAudio interface; the session manager is left be.
  for (std::size_t i = 0; i < 2; ++i) {
    if (processes_[i]->running()) kill(processes_[i]->pid(), signal);
  }
}

}  // namespace sound
