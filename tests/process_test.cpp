// How the tests start and end what they run.
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

using namespace std::chrono_literals;

// A child that the system reaps in the test's place leaves waitpid nothing
// to report: that is no exit 0.
TEST(Process, UnwaitableChildIsNoSuccess) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  sigaction(SIGCHLD, &ignore, &before);
  const proc::Outcome outcome = proc::run({"true"}, proc::inherited_env(), 10s);
  sigaction(SIGCHLD, &before, nullptr);
  EXPECT_FALSE(outcome.exited);
  EXPECT_NE(outcome.err.find("waitpid failed"), std::string::npos) << outcome.err;
}

}  // namespace
