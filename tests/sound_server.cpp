#include "sound_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace sound {
namespace {

using namespace std::chrono_literals;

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
  return Server{sink};
}

Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during) {
  const std::string dir = proc::temp_dir();
  const std::string wav = dir + "/take.wav";
  proc::Background recorder(
      {"pw-record", "--target", server.sink, "-P", "{ stream.capture.sink = true }", "--rate",
       "48000", "--channels", "1", "--format", "s16", wav},
      proc::inherited_env(), dir + "/recorder");
  // Start the program only once audio is flowing into the file.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (file_size(wav) < 44 + 48000 / 10 * 2) {
    if (!recorder.running() || std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("pw-record did not start: " + recorder.stop(SIGKILL).err);
    }
    std::this_thread::sleep_for(5ms);
  }
  Take take;
  proc::Background program(argv, env, dir + "/program");
  if (during) during(program);
  take.outcome = program.wait(120s);
  std::this_thread::sleep_for(300ms);  // let the tail reach the file
  recorder.stop(SIGINT);
  take.recording = analysis::read_wav(wav);
  return take;
}

proc::Env without_server() {
  proc::Env env = proc::inherited_env();
  for (const char* name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS",
                           "PULSE_RUNTIME_PATH", kSinkVariable}) {
    env.erase(name);
  }
  const std::string empty = proc::temp_dir();
  env["XDG_RUNTIME_DIR"] = empty;
  env["HOME"] = empty;
  return env;
}

}  // namespace sound
