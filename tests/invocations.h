// Ways to start a program that must not change what it plays.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "process.h"

struct Invocation {
  std::string label;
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

// Arguments of any bytes but NUL, and variables of odd names and values, the
// same for a given seed so that a failure can be replayed.
inline std::vector<Invocation> random_invocations(unsigned seed, int count) {
  std::mt19937 random(seed);
  const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const auto bytes = [&](int max_length) {
    std::string s(static_cast<std::size_t>(below(max_length + 1)), ' ');
    for (char& c : s) c = static_cast<char>(1 + below(255));
    return s;
  };
  const std::string name_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789abcz";
  std::vector<Invocation> cases;
  for (int i = 0; i < count; ++i) {
    Invocation invocation{
        "random " + std::to_string(i) + " of seed " + std::to_string(seed), {}, {}};
    for (int n = below(20); n > 0; --n) invocation.args.push_back(bytes(100));
    for (int n = below(20); n > 0; --n) {
      std::string name(1, name_chars[static_cast<std::size_t>(below(26))]);
      for (int k = below(12); k > 0; --k) {
        name += name_chars[static_cast<std::size_t>(below(static_cast<int>(name_chars.size())))];
      }
      invocation.extra_env[name] = bytes(200);
    }
    cases.push_back(invocation);
  }
  return cases;
}
