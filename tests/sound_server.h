// The private sound server that the test script starts, whose null sink
// lets a test hear what the programs play.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "process.h"

namespace sound {

// Names the null sink that the test script made the default.
inline constexpr const char* kSinkVariable = "TONES_TEST_SINK";

struct Server {
  std::string sink;
  proc::Env env;  // reaches this server
};

// The server, when one is running for the tests.
std::optional<Server> find_server();

struct Take {
  proc::Outcome outcome;
  analysis::Recording recording;
  // Where in the recording the program was started, known to within one of
  // the recorder's buffers (a graph cycle, some 21 ms).
  double started_ms = 0;
};

// Records the sink while `argv` runs to its end. `during` runs once the
// program has been started, while it plays.
Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during = {});

// A way for the programs to reach the server, as the server labels it.
struct Backend {
  const char* name;
  const char* client_api;
  proc::Env overrides;  // on top of the server's env
};

// The server's PulseAudio interface, then its ALSA plugin as a program
// reaches it where no PulseAudio server answers.
const std::vector<Backend>& backends();

// What a program needs to reach `server` through `backend`.
proc::Env env_for(const Server& server, const Backend& backend);

// Which client library the server sees playing for `pid`, or "none" when
// it has no stream of that process.
std::string client_api_of(const Server& server, pid_t pid);

// An environment in which no sound server can be reached.
proc::Env without_server();

// A server of the test's own, with a null sink as its default, which the
// test may kill or freeze without harming any other test.
class PrivateServer {
 public:
  PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer();

  // Its env reaches this server and no other.
  const Server& server() const { return server_; }
  // Sends `signal` to the server's processes (the graph and its PulseAudio
  // interface).
  void signal(int signal);

 private:
  const proc::TempDir runtime_;  // goes last, after the processes
  Server server_;
  std::vector<std::unique_ptr<proc::Background>> processes_;
};

}  // namespace sound
