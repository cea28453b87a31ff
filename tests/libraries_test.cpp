// The programs on a machine that lacks a sound library: each backend opens
// its library at run time, so a missing one only rules that backend out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "client_watch.h"
#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

// Where the loader finds `soname`, read off its cache. By its full path:
// /sbin is not on a user's PATH.
std::string library_path(const std::string& soname) {
  const proc::Outcome cache = proc::run({"/sbin/ldconfig", "-p"}, proc::inherited_env(), 30s);
  std::istringstream lines(cache.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" => ");
    if (line.find(soname + " (") != std::string::npos && line.find("x86-64") != std::string::npos &&
        arrow != std::string::npos) {
      return line.substr(arrow + 4);
    }
  }
  return "";
}

// Runs `argv` with an empty file over each of `sonames`, so that loading
// one fails as if it were not installed.
std::vector<std::string> without(const std::vector<std::string>& sonames,
                                 const std::vector<std::string>& argv) {
  std::vector<std::pair<std::string, std::string>> over;
  for (const std::string& soname : sonames) over.emplace_back("/dev/null", library_path(soname));
  return proc::with_mounted(over, argv);
}

struct Hidden {
  const char* name;
  std::vector<std::string> sonames;
  const char* client_api;  // through which the server then hears the sweep; "none": silence
};

class MissingLibraries : public WithServer, public ::testing::WithParamInterface<Hidden> {
 protected:
  void SetUp() override {
    WithServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& soname : GetParam().sonames) {
      ASSERT_NE(library_path(soname), "") << soname << " is not installed here";
    }
    const proc::Outcome probe =
        proc::run({"unshare", "--mount", "mount", "--bind", "/dev/null", "/dev/null"},
                  proc::inherited_env(), 30s);
    if (probe.exited && probe.status == 0) return;
    if (proc::in_ci()) FAIL() << "cannot make a mount namespace: " << probe.err;
    GTEST_SKIP() << "cannot make a mount namespace: " << probe.err;
  }
};

TEST_P(MissingLibraries, SweepPlaysThroughWhatIsLeftOrExitsAtOnceInSilence) {
  const Hidden& hidden = GetParam();
  // Watched for each take: one made again goes its own way.
  std::optional<sound::ClientWatch> clients;
  pid_t pid = -1;
  const sound::Take take = sound::record(
      server(), without(hidden.sonames, {SWEEP_BIN}), server().env,
      [&](proc::Background& p) { pid = p.pid(); }, [&] { clients.emplace(server()); });
  const std::string api = clients->api_of(pid);
  EXPECT_TRUE(take.outcome.exited);
  EXPECT_EQ(take.outcome.status, 0);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");
  EXPECT_EQ(api, hidden.client_api);

  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  if (std::string(hidden.client_api) == "none") {
    EXPECT_EQ(report.onset_ms, -1) << "heard sound with no library to make it";
    // As quick as a machine with no server at all.
    EXPECT_LT(take.outcome.seconds, expected::kAtOnceSeconds);
  } else {
    EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
  }
  std::printf("%s: heard through %s, process %.0f ms\n", hidden.name, api.c_str(),
              take.outcome.seconds * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Hidden, MissingLibraries,
    ::testing::Values(Hidden{"libpulse", {"libpulse.so.0"}, "alsa"},
                      Hidden{"both", {"libpulse.so.0", "libasound.so.2"}, "none"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
