// The output leaves libpulse unloaded where it could find no server. Each
// way a user may point libpulse at one must still reach it, and not fall
// through to ALSA, which here reaches the same server by another path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "expected.h"
#include "sound_server.h"
#include "take.h"
#include "with_server.h"

namespace {

struct Pointer {
  const char* name;
  // Names the server's socket, `native`, for a user whose own runtime
  // directory, `env`'s, holds none, and whose home is `home`.
  std::function<void(proc::Env& env, const std::string& home, const std::string& native)> point;
  const char* client_api = "pipewire-pulse";  // through which the server hears the sweep
  // What of /etc/pulse the run sees in place of the machine's own: the same
  // name under `home`/etc, mounted over it. None when empty.
  const char* system_file = "";
};

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string names(const std::string& native) {
  return "; from this user\nautospawn = no\n  default-server = unix:" + native + "  # here\n";
}

const std::vector<Pointer>& pointers() {
  static const std::vector<Pointer> all{
      // Nothing names it: libpulse is left out, and ALSA plays.
      {"nothing", [](proc::Env&, const std::string&, const std::string&) {}, "alsa"},
      {"PULSE_SERVER", [](proc::Env& env, const std::string&,
                          const std::string& native) { env["PULSE_SERVER"] = "unix:" + native; }},
      {"PULSE_RUNTIME_PATH",
       [](proc::Env& env, const std::string&, const std::string& native) {
         env["PULSE_RUNTIME_PATH"] = std::filesystem::path(native).parent_path();
       }},
      {"config_in_home",
       [](proc::Env&, const std::string& home, const std::string& native) {
         write(home + "/.config/pulse/client.conf", names(native));
       }},
      {"legacy_config_in_home",
       [](proc::Env&, const std::string& home, const std::string& native) {
         write(home + "/.pulse/client.conf", names(native));
       }},
      {"PULSE_CLIENTCONFIG",
       [](proc::Env& env, const std::string& home, const std::string& native) {
         write(home + "/elsewhere.conf", names(native));
         env["PULSE_CLIENTCONFIG"] = home + "/elsewhere.conf";
       }},
      {"PULSE_CONFIG_PATH",
       [](proc::Env& env, const std::string& home, const std::string& native) {
         write(home + "/pulse-config/client.conf", names(native));
         env["PULSE_CONFIG_PATH"] = home + "/pulse-config";
       }},
      {"system_config",
       [](proc::Env&, const std::string& home, const std::string& native) {
         write(home + "/etc/client.conf", names(native));
       },
       "pipewire-pulse", "client.conf"},
      {"system_config_dir",
       [](proc::Env&, const std::string& home, const std::string& native) {
         write(home + "/etc/client.conf.d/50-server.conf", names(native));
       },
       "pipewire-pulse", "client.conf.d"},
      {"system_config_included",
       [](proc::Env&, const std::string& home, const std::string& native) {
         write(home + "/etc/client.conf", "autospawn = no\n.include " + home + "/more.conf\n");
         write(home + "/more.conf", names(native));
       },
       "pipewire-pulse", "client.conf"},
      // Comments and other settings name no server.
      {"system_config_naming_none",
       [](proc::Env&, const std::string& home, const std::string& native) {
         write(home + "/etc/client.conf",
               "; default-server = unix:" + native + "\nautospawn = no # default-server\n");
       },
       "alsa", "client.conf"},
  };
  return all;
}

class ServerLookup : public WithServer, public ::testing::WithParamInterface<Pointer> {};

TEST_P(ServerLookup, SweepIsHeardThroughTheServersOwnProtocol) {
  const proc::TempDir home;
  const proc::TempDir runtime;
  proc::Env env = server().env;
  const std::string native = env.at("XDG_RUNTIME_DIR") + "/pulse/native";
  ASSERT_TRUE(std::filesystem::exists(native));
  env["HOME"] = home.path();
  env["XDG_RUNTIME_DIR"] = runtime.path();
  // ALSA's default device still reaches PipeWire through its own socket.
  env["PIPEWIRE_RUNTIME_DIR"] = server().env.at("XDG_RUNTIME_DIR");
  GetParam().point(env, home.path(), native);
  // The loader says what it loads, into files of its own.
  env["LD_DEBUG"] = "files";
  env["LD_DEBUG_OUTPUT"] = home.path() + "/loaded";

  std::vector<std::string> argv{SWEEP_BIN};
  if (*GetParam().system_file != '\0') {
    if (geteuid() != 0) {
      if (proc::in_ci()) FAIL() << "must run as root to mount over /etc/pulse";
      GTEST_SKIP() << "must run as root to mount over /etc/pulse";
    }
    const std::string name = GetParam().system_file;
    argv = proc::with_mounted({{home.path() + "/etc/" + name, "/etc/pulse/" + name}}, argv);
  }
  // Counted for each take: one made again goes its own way, and loads anew.
  std::size_t pulse_streams = 0;
  const sound::Take take = sound::record(server(), argv, env, {}, [&] {
    pulse_streams = own().playback_streams(expected::kSweepClient);
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
      if (entry.path().filename().string().starts_with("loaded.")) {
        std::filesystem::remove(entry.path());
      }
    }
  });
  bool loaded_libpulse = false;
  bool loaded_alsa_plugin = false;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    if (entry.path().filename().string().starts_with("loaded.")) {
      const std::string loaded = proc::slurp(entry.path());
      loaded_libpulse = loaded_libpulse || loaded.find("libpulse.so.0") != std::string::npos;
      loaded_alsa_plugin = loaded_alsa_plugin ||
                           loaded.find("libasound_module_pcm_pipewire.so") != std::string::npos;
    }
  }
  // By the server's word and the loader's, not by asking the server while
  // a sweep of 0.7 s plays.
  std::string api = "none";
  if (own().playback_streams(expected::kSweepClient) > pulse_streams) {
    api = "pipewire-pulse";
  } else if (loaded_alsa_plugin) {
    api = "alsa";
  }
  EXPECT_TRUE(take.outcome.exited);
  EXPECT_EQ(take.outcome.status, 0);
  EXPECT_EQ(take.outcome.out + take.outcome.err, "");
  EXPECT_EQ(api, GetParam().client_api);
  // Where it could find no server, it spends no memory looking.
  EXPECT_EQ(loaded_libpulse, api != "alsa");
  const analysis::Report report = analysis::check(
      take.recording, expected::heard(expected::staircase()), expected::kStaircaseTolerance);
  EXPECT_TRUE(report.faults.empty()) << analysis::listed(report);
}

INSTANTIATE_TEST_SUITE_P(Each, ServerLookup, ::testing::ValuesIn(pointers()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
