// The Debian package, installed on this machine as a user would install it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "expected.h"
#include "sound_server.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;

std::string deb_in(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  return "";
}

bool installed(const std::string& package) {
  const proc::Outcome query =
      proc::run({"dpkg-query", "-W", "-f=${Status}", package}, proc::inherited_env(), 30s);
  return query.out == "install ok installed";
}

class DebianPackage : public WithServer {
 protected:
  void SetUp() override {
    WithServer::SetUp();
    if (IsSkipped() || HasFatalFailure() || geteuid() == 0) return;
    if (proc::in_ci()) FAIL() << "installing a package needs root";
    GTEST_SKIP() << "installing a package needs root";
  }
};

TEST_F(DebianPackage, InstallsAndPlaysTheSweepFromItsInstalledPath) {
  const std::string deb = deb_in(PACKAGE_DIR);
  ASSERT_NE(deb, "") << "no package in " << PACKAGE_DIR;

  // It depends on what the programs link, the system's C++ runtime among
  // them, and only recommends the sound libraries, which they open when
  // present.
  const auto field = [&](const char* name) {
    return proc::run({"dpkg-deb", "-f", deb, name}, proc::inherited_env(), 30s).out;
  };
  const std::string depends = field("Depends");
  for (const char* library : {"libc6", "libgcc-s1", "libstdc++6"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  }
  for (const char* library : {"libpulse0", "libasound2", "-dev"}) {
    EXPECT_EQ(depends.find(library), std::string::npos) << depends;
  }
  // Debian's archive has other packages that ship /usr/bin/music and
  // /usr/bin/sweep: apt must be told, rather than dpkg fail halfway.
  const std::string conflicts = field("Conflicts");
  for (const char* other : {"music-bin", "sweep"}) {
    EXPECT_NE(conflicts.find(other), std::string::npos) << conflicts;
  }
  const std::string recommends = field("Recommends");
  for (const char* library : {"libpulse0", "libasound2"}) {
    EXPECT_NE(recommends.find(library), std::string::npos) << recommends;
  }

  const bool was_installed = installed("tones");
  const proc::Outcome install = proc::run({"dpkg", "-i", deb}, proc::inherited_env(), 120s);
  ASSERT_EQ(install.status, 0) << install.err;
  for (const char* program : {"/usr/bin/music", "/usr/bin/sweep"}) {
    EXPECT_EQ(access(program, X_OK), 0) << program;
  }
  // Each manual page renders cleanly from where the package put it.
  for (const std::string page : {"music", "sweep"}) {
    const proc::Outcome man = proc::run({"man", "-l", "/usr/share/man/man1/" + page + ".1.gz"},
                                        proc::inherited_env(), 60s);
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos) << man.out;
  }

  const sound::Take take = sound::record(server(), {"/usr/bin/sweep"}, server().env);
  if (!was_installed) proc::run({"dpkg", "-r", "tones"}, proc::inherited_env(), 120s);
  EXPECT_TRUE(take.outcome.exited);
  EXPECT_EQ(take.outcome.status, 0);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
}

// Debian's own checker finds nothing to warn of, let alone an error.
TEST(DebianPackageConventions, LintianFindsNoErrorOrWarning) {
  const std::string deb = deb_in(PACKAGE_DIR);
  ASSERT_NE(deb, "") << "no package in " << PACKAGE_DIR;
  const proc::Outcome lintian =
      proc::run({"lintian", "--fail-on", "error,warning", deb}, proc::inherited_env(), 300s);
  EXPECT_TRUE(lintian.exited);
  EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
  std::printf("lintian: %s\n", lintian.out.empty() ? "nothing to say" : lintian.out.c_str());
}

// The Windows zip carries the licence and a README beside the programs.
TEST(WindowsPackage, ZipHoldsTheProgramsTheLicenceAndAReadme) {
  const std::string zip = std::string(WINDOWS_BUILD_DIR) + "/tones-" + TONES_VERSION + "-win32.zip";
  if (access(zip.c_str(), R_OK) != 0) {
    if (proc::in_ci()) FAIL() << "no " << zip;
    GTEST_SKIP() << "no " << zip << ": build the windows-i686 workflow first";
  }
  const proc::Outcome listing = proc::run({"unzip", "-Z1", zip}, proc::inherited_env(), 60s);
  ASSERT_EQ(listing.status, 0) << listing.err;
  for (const std::string entry : {"bin/music.exe", "bin/sweep.exe", "LICENSE", "README.txt"}) {
    EXPECT_NE(listing.out.find(entry + "\n"), std::string::npos) << listing.out;
  }
}

}  // namespace
