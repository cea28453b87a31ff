// The Debian package, installed on this machine as a user would install it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "with_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string deb_in(const std::string& dir) {
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator(dir, absent)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  return "";
}

std::string field_of(const std::string& deb, const char* name) {
  return proc::run({"dpkg-deb", "-f", deb, name}, proc::inherited_env(), 30s).out;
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
  const auto field = [&](const char* name) { return field_of(deb, name); };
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

// A package: the machine's own, made afresh by CPack, or one of the ARM
// architectures', which its preset's workflow leaves in its build tree.
struct Deb {
  const char* name;
  const char* architecture;  // nullptr: the machine's own
  const char* dir;
};

class DebianPackageConventions : public ::testing::TestWithParam<Deb> {
 protected:
  void SetUp() override {
    const Deb& param = GetParam();
    if (param.architecture == nullptr) {
      deb_ = deb_in(PACKAGE_DIR);
      ASSERT_NE(deb_, "") << "no package in " << PACKAGE_DIR;
      return;
    }
    deb_ = std::string(param.dir) + "/tones_" + TONES_VERSION + "_" + param.architecture + ".deb";
    if (access(deb_.c_str(), R_OK) == 0) return;
    if (proc::in_ci()) FAIL() << "no " << deb_;
    GTEST_SKIP() << "no " << deb_ << ": build the linux-" << param.architecture
                 << " workflow first";
  }

  std::string deb_;
};

// Debian's own checker finds nothing to warn of, let alone an error.
TEST_P(DebianPackageConventions, LintianFindsNoErrorOrWarning) {
  const proc::Outcome lintian =
      proc::run({"lintian", "--fail-on", "error,warning", deb_}, proc::inherited_env(), 300s);
  EXPECT_TRUE(lintian.exited);
  EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
  std::printf("lintian: %s\n", lintian.out.empty() ? "nothing to say" : lintian.out.c_str());
}

// The packages a Depends field names, without their versions.
std::vector<std::string> packages_in(const std::string& depends) {
  std::vector<std::string> names;
  std::istringstream entries(depends);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::istringstream words(entry);
    std::string name;
    words >> name;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// Each package says which architecture its programs are built for, and
// depends on what they link in the same form as the machine's own package:
// the same packages, each at a version that dpkg-shlibdeps read off that
// architecture's libraries, and none of a cross compiler's.
TEST_P(DebianPackageConventions, NamesItsArchitectureAndDependsOnWhatItsProgramsLink) {
  const char* architecture = GetParam().architecture;
  const std::string own =
      proc::run({"dpkg", "--print-architecture"}, proc::inherited_env(), 30s).out;
  EXPECT_EQ(field_of(deb_, "Architecture"), architecture == nullptr ? own : architecture + "\n"s);

  const std::string native = deb_in(PACKAGE_DIR);
  ASSERT_NE(native, "") << "no package in " << PACKAGE_DIR;
  const std::string depends = field_of(deb_, "Depends");
  EXPECT_EQ(packages_in(depends), packages_in(field_of(native, "Depends"))) << depends;
  EXPECT_EQ(packages_in(depends), (std::vector<std::string>{"libc6", "libgcc-s1", "libstdc++6"}))
      << depends;
  std::istringstream entries(depends);
  for (std::string entry; std::getline(entries, entry, ',');) {
    EXPECT_NE(entry.find("(>= "), std::string::npos) << entry;
    EXPECT_EQ(entry.find(':'), std::string::npos) << entry;
    EXPECT_EQ(entry.find("-cross"), std::string::npos) << entry;
  }
  EXPECT_EQ(field_of(deb_, "Recommends"), field_of(native, "Recommends"));
  std::printf("%s: Architecture: %sDepends: %s", deb_.c_str(),
              field_of(deb_, "Architecture").c_str(), depends.c_str());
}

INSTANTIATE_TEST_SUITE_P(Debs, DebianPackageConventions,
                         ::testing::Values(Deb{"native", nullptr, PACKAGE_DIR},
                                           Deb{"arm64", "arm64", LINUX_ARM64_BUILD_DIR},
                                           Deb{"armhf", "armhf", LINUX_ARMHF_BUILD_DIR}),
                         [](const auto& test) { return std::string(test.param.name); });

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
