// The private sound server that the test script starts, whose null sink
// lets a test hear what the programs play.
#pragma once

#include <functional>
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
};

// The server, when one is running for the tests.
std::optional<Server> find_server();

struct Take {
  proc::Outcome outcome;
  analysis::Recording recording;
};

// Records the sink while `argv` runs to its end. `during` runs once the
// program has been started, while it plays.
Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during = {});

// An environment in which no sound server can be reached.
proc::Env without_server();

}  // namespace sound
