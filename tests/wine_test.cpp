// The Windows programs under Wine: every call they make to kernel32's Beep,
// read from Wine's relay trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>
#include <regex>

#include "beep_recorder.h"
#include "invocations.h"
#include "process.h"
#include "score.h"
#include "steps.h"

namespace {

using recorder::Request;

struct Program {
  const char* name;
  const char* exe;
  std::vector<Request> (*expected)();
};

std::vector<Request> melody() {
  std::vector<Request> calls;
  for (const music::ToneRequest& r : music::kMelodyScore)
    calls.push_back({r.frequency, r.duration});
  return calls;
}

std::vector<Request> staircase() {
  std::vector<Request> calls;
  for (std::int32_t counter = sweep::kFirstStep; counter < sweep::kEndStep; ++counter) {
    calls.push_back({sweep::step_frequency(counter), sweep::kStepDuration});
  }
  return calls;
}

std::vector<Request> beep_calls(const std::string& trace) {
  static const std::regex call(R"(Call KERNEL32\.Beep\(([0-9a-fA-F]+),([0-9a-fA-F]+)\))");
  std::vector<Request> calls;
  for (std::sregex_iterator it(trace.begin(), trace.end(), call), end; it != end; ++it) {
    calls.push_back({static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16)),
                     static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16))});
  }
  return calls;
}

proc::Env wine_env(const char* debug) {
  proc::Env env = proc::inherited_env();
  env["WINEPREFIX"] = WINE_PREFIX;
  env["WINEARCH"] = "win32";
  env["WINEDEBUG"] = debug;
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  env.erase("DISPLAY");
  return env;
}

class Windows : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    struct stat info {};
    if (stat(GetParam().exe, &info) == 0) return;
    if (proc::in_ci()) FAIL() << "not built: " << GetParam().exe;
    GTEST_SKIP() << "not built: " << GetParam().exe << " (cmake --workflow --preset windows-i686)";
  }
};

// Runs the program as `invocation` says, and returns the Beep calls it made.
std::vector<Request> calls_of(const Program& program, const Invocation& invocation) {
  proc::Env env = wine_env("+relay");
  // Wine's own settings stay: they say where the program runs, not what it plays.
  for (const auto& [name, value] : invocation.extra_env) {
    if (!env.contains(name)) env[name] = value;
  }
  std::vector<std::string> argv{"wine", program.exe};
  argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());

  const proc::Outcome run = proc::run(argv, env);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  return beep_calls(run.err);
}

TEST_P(Windows, MakesExactlyTheSpecifiedBeepCallsAndExitsZero) {
  const std::vector<Request> expected = GetParam().expected();
  for (const Invocation& invocation : odd_invocations()) {
    SCOPED_TRACE(invocation.label);
    EXPECT_EQ(calls_of(GetParam(), invocation), expected);
  }
}

TEST_P(Windows, SameCallsForRandomArgumentsAndEnvironments) {
  const std::vector<Request> expected = GetParam().expected();
  for (const Invocation& invocation : random_invocations(20261218, 50)) {
    SCOPED_TRACE(invocation.label);
    EXPECT_EQ(calls_of(GetParam(), invocation), expected);
  }
}

TEST_P(Windows, PrintsNothing) {
  const proc::Outcome run = proc::run({"wine", GetParam().exe, "--verbose"}, wine_env("-all"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(WindowsCalls, MatchWhatThePartsSayOfThem) {
  const std::vector<Request> notes = melody();
  ASSERT_EQ(notes.size(), 50U);
  EXPECT_EQ(std::accumulate(notes.begin(), notes.end(), 0U,
                            [](unsigned sum, const Request& r) { return sum + r.duration; }),
            51400U);
  const std::vector<Request> steps = staircase();
  ASSERT_EQ(steps.size(), 70U);
  EXPECT_EQ(steps.front(), (Request{950, 10}));
  EXPECT_EQ(steps.back(), (Request{1985, 10}));
}

INSTANTIATE_TEST_SUITE_P(Each, Windows,
                         ::testing::Values(Program{"music", MUSIC_EXE, melody},
                                           Program{"sweep", SWEEP_EXE, staircase}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
