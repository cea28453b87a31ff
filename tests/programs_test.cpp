// The real entry points, linked with the recording stand-in.
#include <gtest/gtest.h>

#include "beep_recorder.h"
#include "invocations.h"
#include "process.h"

namespace {

struct Program {
  const char* name;
  const char* path;
  std::size_t requests;
};

class Programs : public ::testing::TestWithParam<Program> {};

TEST_P(Programs, SameRequestsAndStatusWhateverTheInvocation) {
  const Program& program = GetParam();
  const std::string dir = proc::temp_dir();
  std::vector<recorder::Request> baseline;
  // Beyond what a Windows command line can hold.
  std::vector<Invocation> invocations = odd_invocations();
  invocations.push_back(
      {"very many and long", std::vector<std::string>(200, std::string(2000, 'x')), {}});
  int count = 0;
  for (const Invocation& invocation : invocations) {
    SCOPED_TRACE(invocation.label);
    const std::string log = dir + "/" + std::to_string(++count);
    proc::Env env = proc::inherited_env();
    env.insert(invocation.extra_env.begin(), invocation.extra_env.end());
    env[recorder::kLogVariable] = log;
    std::vector<std::string> argv{program.path};
    argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());

    const proc::Outcome outcome = proc::run(argv, env);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    const std::vector<recorder::Request> made = recorder::parse_log(proc::slurp(log));
    EXPECT_EQ(made.size(), program.requests);
    if (baseline.empty()) baseline = made;
    EXPECT_EQ(made, baseline);
  }
}

INSTANTIATE_TEST_SUITE_P(Each, Programs,
                         ::testing::Values(Program{"music", MUSIC_RECORDED, 50},
                                           Program{"sweep", SWEEP_RECORDED, 70}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
