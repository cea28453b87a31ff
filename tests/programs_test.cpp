// The real entry points, linked with the recording stand-in.
#include <gtest/gtest.h>

#include "beep_recorder.h"
#include "invocations.h"
#include "process.h"

namespace {

struct Program {
  const char* name;
  const char* path;
  // How many requests a run must log, whatever its arguments and environment.
  std::size_t requests;
};

class Programs : public ::testing::TestWithParam<Program> {
 protected:
  // Runs the program as `invocation` says, and returns the requests it made.
  std::vector<recorder::Request> requests_of(const Invocation& invocation) {
    // Each run logs to a file with a number of its own, so that parsing it cannot pick up the
    // requests of an earlier run.
    const std::string log = dir_ / std::to_string(++runs_);
    proc::Env env = proc::inherited_env();
    for (const auto& [name, value] : invocation.extra_env) env[name] = value;
    // Set after the invocation's own variables, so none of those can send the log elsewhere.
    env[recorder::kLogVariable] = log;
    std::vector<std::string> argv{GetParam().path};
    argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());

    // The programs must also stay silent: anything on either output fails the test, even with the
    // right requests.
    const proc::Outcome outcome = proc::run(argv, env);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    return recorder::parse_log(proc::slurp(log));
  }

  const proc::TempDir dir_;
  int runs_ = 0;
};

TEST_P(Programs, SameRequestsAndStatusWhateverTheInvocation) {
  std::vector<recorder::Request> baseline;
  // Beyond what a Windows command line can hold.
  std::vector<Invocation> invocations = odd_invocations();
  // 200 arguments of 2000 characters make 400,000 characters.
  invocations.push_back(
      {"very many and long", std::vector<std::string>(200, std::string(2000, 'x')), {}});
  for (const Invocation& invocation : invocations) {
    SCOPED_TRACE(invocation.label);
    const std::vector<recorder::Request> made = requests_of(invocation);
    EXPECT_EQ(made.size(), GetParam().requests);
    // The first invocation sets the baseline and the others must match it. The count is checked
    // apart from that, since runs that all went wrong alike would still agree.
    if (baseline.empty()) baseline = made;
    EXPECT_EQ(made, baseline);
  }
}

TEST_P(Programs, SameRequestsForRandomArgumentsAndEnvironments) {
  const std::vector<recorder::Request> baseline = requests_of({"plain", {}, {}});
  // Asserted rather than expected: against a wrong baseline the comparisons below would say
  // nothing.
  ASSERT_EQ(baseline.size(), GetParam().requests);
  for (const Invocation& invocation : random_invocations(20261218, 200)) {
    SCOPED_TRACE(invocation.label);
    EXPECT_EQ(requests_of(invocation), baseline);
  }
}

// The program's name ends the test's name, so a failure shows whether music or sweep caused it.
INSTANTIATE_TEST_SUITE_P(Each, Programs,
                         ::testing::Values(Program{"music", MUSIC_RECORDED, 50},
                                           Program{"sweep", SWEEP_RECORDED, 70}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
