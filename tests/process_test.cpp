// How the tests start and end what they run.
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A shell that starts a child of its own, as runuser and dbus-run-session
// do, and writes the child's pid to `pid_file`.
std::vector<std::string> with_a_child(const std::string& pid_file) {
  return {"sh", "-c", "sleep 60 & echo $! >\"$0\"; wait", pid_file};
}

pid_t child_of(const std::string& pid_file) {
  for (int tries = 0; tries < 500; ++tries) {
    pid_t pid = 0;
    if (std::ifstream(pid_file) >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool ended(pid_t pid) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, StopEndsWhatTheProcessStarted) {
  const proc::TempDir dir;
  proc::Background shell(with_a_child(dir / "pid"), proc::inherited_env(), dir / "shell");
  const pid_t child = child_of(dir / "pid");
  ASSERT_NE(child, 0);
  shell.stop(SIGKILL);
  EXPECT_TRUE(ended(child));
}

TEST(Process, TimeoutEndsWhatTheProcessStarted) {
  const proc::TempDir dir;
  pid_t child = 0;
  std::thread watch([&] { child = child_of(dir / "pid"); });
  const proc::Outcome outcome = proc::run(with_a_child(dir / "pid"), proc::inherited_env(), 1s);
  watch.join();
  EXPECT_TRUE(outcome.timed_out);
  ASSERT_NE(child, 0);
  EXPECT_TRUE(ended(child));
}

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
