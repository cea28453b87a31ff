// The programs cross-built for Debian's ARM architectures, run under
// qemu-user with those architectures' own sound libraries installed beside
// the machine's, and heard through the same private servers as the native
// ones. The programs open the libraries at run time, so a take heard
// through a path also shows that the loading works on that architecture.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "client_watch.h"
#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "ways.h"
#include "with_server.h"

namespace {

struct Arch {
  const char* name;      // Debian's
  const char* build;     // the tree of its preset
  const char* emulator;  // qemu-user for it
  const char* triplet;   // where multiarch installs its libraries
  unsigned char elf_class;
  std::uint16_t machine;
};

const Arch kArm64{"arm64",   LINUX_ARM64_BUILD_DIR, "qemu-aarch64", "aarch64-linux-gnu", ELFCLASS64,
                  EM_AARCH64};
const Arch kArmhf{"armhf", LINUX_ARMHF_BUILD_DIR, "qemu-arm", "arm-linux-gnueabihf", ELFCLASS32,
                  EM_ARM};

// A backend, and the library of the architecture's own that its path loads.
struct Route {
  const char* backend;  // as sound::backends() names it
  const char* library;  // under /usr/lib/<triplet>/
};

const Route kThroughLibpulse{"libpulse", "libpulse.so.0"};
const Route kThroughAlsa{"alsa", "alsa-lib/libasound_module_pcm_pipewire.so"};

struct Case {
  const Arch* arch;
  const char* program;
  const Route* route;
  int takes;
};

std::string binary_of(const Case& c) {
  return std::string(c.arch->build) + "/" + c.program + "/" + c.program;
}

std::string library_of(const Case& c) {
  return std::string("/usr/lib/") + c.arch->triplet + "/" + c.route->library;
}

// Whether `path` is a little-endian ELF file of `arch`'s class and machine.
bool is_elf_of(const std::string& path, const Arch& arch) {
  std::array<unsigned char, 20> header{};
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
  const auto machine = static_cast<std::uint16_t>(header[18] | header[19] << 8);
  return std::equal(header.begin(), header.begin() + SELFMAG, ELFMAG) &&
         header[EI_CLASS] == arch.elf_class && header[EI_DATA] == ELFDATA2LSB &&
         machine == arch.machine;
}

// What the machine showed of the process that the server heard.
struct Seen {
  pid_t pid = -1;
  std::string api = "none";  // through which the server heard its stream
  std::string exe;           // the program the kernel runs for it
  bool library = false;      // whether it had the route's library mapped
};

// Reads off /proc, while `program` runs, what runs as that process and
// what it loaded.
Seen watch(proc::Background& program, const std::string& library) {
  Seen seen;
  seen.pid = program.pid();
  const std::string dir = "/proc/" + std::to_string(program.pid());
  while (program.running()) {
    std::array<char, 4096> exe{};
    const ssize_t length = readlink((dir + "/exe").c_str(), exe.data(), exe.size() - 1);
    if (length > 0) seen.exe.assign(exe.data(), static_cast<std::size_t>(length));
    seen.library = seen.library || proc::slurp(dir + "/maps").find(library) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen;
}

class ForeignBuild : public ThroughBackendOf<Case> {
 protected:
  // Whether the server saw the stream run dry, which tells a gap of the
  // program's from one of the server's own: for a failure's message.
  std::string what_the_server_said(const std::string& client) {
    const auto* pipewire = dynamic_cast<const sound::PipeWireServer*>(&own());
    if (pipewire == nullptr) return "";
    return "\n  the PulseAudio interface said the stream ran dry " +
           std::to_string(pipewire->underflows(client)) + " times (at most once in 2 s)";
  }

  const sound::Backend& backend() const override {
    const auto& all = sound::backends();
    return *std::find_if(all.begin(), all.end(), [&](const sound::Backend& b) {
      return std::string(b.name) == GetParam().route->backend;
    });
  }

  void SetUp() override {
    const Case& c = GetParam();
    std::string missing;
    if (access(binary_of(c).c_str(), X_OK) != 0) {
      missing = "no " + binary_of(c) + ": build the linux-" + c.arch->name + " workflow first";
    } else if (proc::run({c.arch->emulator, "--version"}, proc::inherited_env()).status != 0) {
      missing = std::string("no ") + c.arch->emulator + ": scripts/install-deps test";
    } else if (access(library_of(c).c_str(), R_OK) != 0) {
      missing = "no " + library_of(c) + ": scripts/install-deps test";
    }
    if (!missing.empty()) {
      if (proc::in_ci()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    ThroughBackendOf<Case>::SetUp();
  }
};

// Each take is the foreign build itself, run by qemu-user, heard through
// the path the case names with that architecture's library, and whole.
TEST_P(ForeignBuild, IsHeardWholeThroughItsArchitecturesLibrary) {
  const Case& c = GetParam();
  ASSERT_TRUE(is_elf_of(binary_of(c), *c.arch))
      << binary_of(c) << " is no " << c.arch->name << " program";
  const bool melody = std::string(c.program) == "music";
  const auto heard = expected::heard(melody ? expected::melody() : expected::staircase());
  const auto& tolerance = melody ? expected::kMelodyTolerance : expected::kStaircaseTolerance;
  for (int i = 0; i < c.takes; ++i) {
    SCOPED_TRACE("take " + std::to_string(i + 1) + " of " + std::to_string(c.takes));
    Seen seen;
    std::optional<sound::ClientWatch> clients;
    const sound::Take take = sound::record(
        server(), {c.arch->emulator, binary_of(c)}, env(),
        [&](proc::Background& p) { seen = watch(p, library_of(c)); },
        [&] { clients.emplace(server()); });
    seen.api = clients->api_of(seen.pid);
    sound::expect_clean_exit(take.outcome);
    EXPECT_EQ(seen.api, backend().client_api);
    EXPECT_TRUE(seen.exe.ends_with(std::string("/") + c.arch->emulator)) << seen.exe;
    EXPECT_TRUE(seen.library) << "the process the server heard had no " << library_of(c);

    const analysis::Report report = analysis::check(take.recording, heard, tolerance);
    EXPECT_TRUE(report.faults.empty())
        << analysis::listed(report) << what_the_server_said(c.program);
    std::printf("%s %s through %s under %s: worst tone %.3f ms off, process %.0f ms\n",
                c.arch->name, c.program, seen.api.c_str(), seen.exe.c_str(),
                report.worst_duration_error_ms, take.outcome.seconds * 1000);
  }
}

// The sweep through either path on each, ten times over, since a stream's
// start is where sound is most often lost; the melody, long, once. Faults
// and the other paths are the native build's tests' to try.
INSTANTIATE_TEST_SUITE_P(Arm, ForeignBuild,
                         ::testing::Values(Case{&kArm64, "sweep", &kThroughLibpulse, 10},
                                           Case{&kArm64, "sweep", &kThroughAlsa, 10},
                                           Case{&kArmhf, "sweep", &kThroughLibpulse, 10},
                                           Case{&kArmhf, "sweep", &kThroughAlsa, 10},
                                           Case{&kArm64, "music", &kThroughLibpulse, 1}),
                         [](const auto& test) {
                           const Case& c = test.param;
                           return std::string(c.arch->name) + "_" + c.program + "_" +
                                  c.route->backend;
                         });

}  // namespace
