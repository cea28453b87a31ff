// Ways to start a program that must not change what it plays.
#pragma once

#include <string>
#include <vector>

#include "process.h"

struct Invocation {
  const char* label;
  std::vector<std::string> args;
  proc::Env extra_env;
};

inline const std::vector<Invocation>& odd_invocations() {
  static const std::vector<Invocation> cases{
      {"no arguments", {}, {}},
      {"options", {"--help", "-v", "/?", "--tempo=2", "-n", "5", "C:\\nul", "--"}, {}},
      // Long, yet within a Windows command line.
      {"many and long", std::vector<std::string>(50, std::string(500, 'x')), {}},
      {"odd environment",
       {"-"},
       {{"LANG", "tr_TR.UTF-8"},
        {"PULSE_SERVER", "unix:/nowhere"},
        {"TEMPO", "0"},
        {"X", std::string(4000, 'z')}}},
  };
  return cases;
}
