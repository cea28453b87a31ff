// The Windows programs under Wine: every call they make to kernel32's Beep,
// read from Wine's relay trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

#include "expected.h"
#include "invocations.h"
#include "process.h"

namespace {

using recorder::Request;

// One case of the suite. `expected` is a function rather than a list, so the list is built when a
// test runs, not when the suite is registered.
struct Program {
  const char* name;
  const char* exe;
  std::vector<Request> (*expected)();
};

// Lines such as "0024:Call KERNEL32.Beep(000003b6,0000000a) ret=00401234".
std::vector<Request> beep_calls(const std::string& trace) {
  static const std::string call = "Call KERNEL32.Beep(";
  std::vector<Request> calls;
  // Each search resumes after the text just matched, since `at` has moved past it by then. That
  // also lets the `continue` below go on to the next call instead of finding the same one again.
  for (std::size_t at = trace.find(call); at != std::string::npos; at = trace.find(call, at)) {
    at += call.size();
    std::size_t comma = 0;
    std::size_t close = 0;
    // stoul counts from the start of its substring, so `comma` and `close` are offsets, not
    // positions in the trace. For "000003b6,0000000a)" both are 8, and the request is 950 Hz for
    // 10 ms.
    const unsigned long frequency = std::stoul(trace.substr(at, 16), &comma, 16);
    const unsigned long duration = std::stoul(trace.substr(at + comma + 1, 16), &close, 16);
    if (trace.compare(at + comma, 1, ",") != 0 ||
        trace.compare(at + comma + 1 + close, 1, ")") != 0) {
      ADD_FAILURE() << "unreadable Beep call at " << at;
      continue;
    }
    calls.push_back({static_cast<std::uint32_t>(frequency), static_cast<std::uint32_t>(duration)});
  }
  return calls;
}

// What Wine itself said, without the relay trace around it.
std::string wine_messages(const std::string& trace) {
  std::string said;
  std::size_t begin = 0;
  while (begin < trace.size()) {
    std::size_t end = trace.find('\n', begin);
    // A last line without a newline still counts: it ends at the end of the trace, and `begin`
    // then passes the size and stops the loop.
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(begin, end - begin);
    if (line.find(":Call ") == std::string::npos && line.find(":Ret ") == std::string::npos) {
      said += line + "\n";
    }
    begin = end + 1;
  }
  return said;
}

// Starts from the inherited environment and pins what would change a run. The empty override turns
// off mscoree and mshtml, so that Wine does not offer to install Mono or Gecko, and without
// DISPLAY no X window can open. `debug` picks the trace channels.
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
    // FAIL returns from SetUp, so the skip below is reached only outside CI. Either way the test's
    // body does not run.
    if (proc::in_ci()) FAIL() << "not built: " << GetParam().exe;
    GTEST_SKIP() << "not built: " << GetParam().exe << " (cmake --workflow --preset windows-i686)";
  }
};

// Runs the program as `invocation` says, and returns the Beep calls it made.
std::vector<Request> calls_of(const Program& program, const Invocation& invocation) {
  proc::Env env = wine_env("+relay");
  // Wine's own settings stay: they say where the program runs, not what it plays.
  for (const auto& [name, value] : invocation.extra_env) {
    // Only names still free are added, so an inherited variable also keeps its value against the
    // invocation's.
    if (!env.contains(name)) env[name] = value;
  }
  std::vector<std::string> argv{"wine", program.exe};
  argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());

  const proc::Outcome run = proc::run(argv, env);
  // These are EXPECT, as ASSERT cannot be used in a function that returns a value; the calls are
  // still compared after a failure here. The relay trace arrives on stderr, so stdout has to stay
  // empty.
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << wine_messages(run.err);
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
  // The relay trace would itself fill stderr, so this run turns every Wine channel off and looks
  // at the output alone.
  const proc::Outcome run = proc::run({"wine", GetParam().exe, "--verbose"}, wine_env("-all"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Checks the expected lists themselves, without starting Wine, so that a wrong list is not
// mistaken for a wrong program. The durations are in ms and add up to 51.4 s.
TEST(WindowsCalls, MatchWhatThePartsSayOfThem) {
  const std::vector<Request> notes = expected::melody();
  ASSERT_EQ(notes.size(), 50U);
  EXPECT_EQ(std::accumulate(notes.begin(), notes.end(), 0U,
                            [](unsigned sum, const Request& r) { return sum + r.duration; }),
            51400U);
  const std::vector<Request> steps = expected::staircase();
  ASSERT_EQ(steps.size(), 70U);
  EXPECT_EQ(steps.front(), (Request{950, 10}));
  EXPECT_EQ(steps.back(), (Request{1985, 10}));
}

// The last argument names each case after its program, music or sweep, where gtest would otherwise
// number them.
INSTANTIATE_TEST_SUITE_P(Each, Windows,
                         ::testing::Values(Program{"music", MUSIC_EXE, expected::melody},
                                           Program{"sweep", SWEEP_EXE, expected::staircase}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
