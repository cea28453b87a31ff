// The programs as users and in environments that the libraries they open
// complain about: a home that cannot be written, a runtime directory of
// another user. Nothing is printed, with no server and beside one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "sound_server.h"
#include "with_server.h"

namespace {

struct Stranger {
  const char* name;
  bool nobody;  // runs as the unprivileged user rather than as root
  bool heard;   // plays through the server beside it
  // Turns an env that reaches the server, if any, into this case's.
  std::function<proc::Env(const proc::Env&, const proc::TempDir&)> env;
};

proc::Env only(const proc::Env& from, std::initializer_list<const char*> names) {
  proc::Env env{{"PATH", "/usr/bin:/bin"}};
  for (const char* name : names) {
    if (from.contains(name)) env[name] = from.at(name);
  }
  return env;
}

const std::vector<Stranger>& strangers() {
  static const std::vector<Stranger> all{
      // What a service account or cron job gets. Beside a server, it is told
      // of one that any user may reach, as of a system-wide server.
      {"nobody_with_unwritable_home", true, true,
       [](const proc::Env& base, const proc::TempDir&) {
         proc::Env env = only(base, {});
         env["HOME"] = "/nonexistent";
         const std::string runtime = base.at("XDG_RUNTIME_DIR");
         if (access((runtime + "/pulse/native").c_str(), F_OK) == 0) {
           for (const std::string& dir : {runtime, runtime + "/pulse"}) {
             if (chmod(dir.c_str(), 0711) != 0) ADD_FAILURE() << "cannot let others into " << dir;
           }
           env["PULSE_SERVER"] = "unix:" + runtime + "/pulse/native";
         }
         return env;
       }},
      // What su without - leaves.
      {"nobody_in_roots_runtime_dir", true, false,
       [](const proc::Env& base, const proc::TempDir&) {
         proc::Env env = only(base, {"XDG_RUNTIME_DIR"});
         env["HOME"] = "/nonexistent";
         return env;
       }},
      {"root_with_home_not_a_directory", false, true,
       [](const proc::Env& base, const proc::TempDir&) {
         proc::Env env = base;
         env["HOME"] = "/dev/null";
         return env;
       }},
      // sudo -E on a PulseAudio desktop, whose ALSA default asks libpulse
      // whether a server runs: no server is named, and ALSA loads libpulse.
      {"root_in_nobodys_runtime_dir_on_a_pulseaudio_desktop", false, false,
       [](const proc::Env& base, const proc::TempDir& scratch) {
         proc::Env env = base;
         env.erase("PULSE_SERVER");
         if (chown(scratch.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "cannot chown";
         env["XDG_RUNTIME_DIR"] = scratch.path();
         const std::string home = scratch / "home";
         std::filesystem::create_directory(home);
         std::ofstream(home + "/.asoundrc") << sound::pulse_alsa_hook();
         env["HOME"] = home;
         return env;
       }},
      // What sudo -E leaves; the server is still named, and reached.
      {"root_in_nobodys_runtime_dir", false, true,
       [](const proc::Env& base, const proc::TempDir& scratch) {
         proc::Env env = base;
         const std::string socket = base.at("XDG_RUNTIME_DIR") + "/pulse/native";
         if (access(socket.c_str(), F_OK) == 0) env["PULSE_SERVER"] = "unix:" + socket;
         if (chown(scratch.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "cannot chown";
         env["XDG_RUNTIME_DIR"] = scratch.path();
         return env;
       }},
  };
  return all;
}

struct Program {
  const char* name;
  const char* path;
};

class Strangers : public ::testing::TestWithParam<std::tuple<Stranger, bool, Program>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      if (proc::in_ci()) FAIL() << "must run as root to run the programs as another user";
      GTEST_SKIP() << "must run as root to run the programs as another user";
    }
    if (!std::get<1>(GetParam())) return;
    sound::own_server(server_, [] { return std::make_unique<sound::PipeWireServer>(); });
  }

  std::unique_ptr<sound::PipeWireServer> server_;
};

TEST_P(Strangers, PrintNothingAndExitZero) {
  const auto& [stranger, beside_server, program] = GetParam();
  const proc::TempDir scratch;
  const proc::Env env =
      stranger.env(server_ ? server_->server().env : sound::without_server(), scratch);
  std::vector<std::string> argv;
  std::string path = program.path;
  // The build may lie in a folder only its owner may enter, as a home does:
  // the other user runs a copy that anyone may read.
  const proc::TempDir shelf;
  if (stranger.nobody) {
    namespace fs = std::filesystem;
    fs::permissions(shelf.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    path = shelf / program.name;
    fs::copy_file(program.path, path);
    // By its full path: root's PATH may lack /sbin too (su without -, cron).
    argv = {"/sbin/runuser", "-u", "nobody", "--", "env", "-i"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
  }
  argv.push_back(path);
  const proc::Outcome run = proc::run(argv, stranger.nobody ? proc::inherited_env() : env);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Beside a server, what the libraries complain about is met on the way to it.
  if (server_ && stranger.heard) {
    EXPECT_GT(server_->playback_streams(program.name), 0U) << "the server never heard the program";
  }
}

INSTANTIATE_TEST_SUITE_P(Each, Strangers,
                         ::testing::Combine(::testing::ValuesIn(strangers()), ::testing::Bool(),
                                            ::testing::Values(Program{"music", MUSIC_BIN},
                                                              Program{"sweep", SWEEP_BIN})),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) +
                                  (std::get<1>(test.param) ? "_beside_a_server_"
                                                           : "_with_no_server_") +
                                  std::get<2>(test.param).name;
                         });

}  // namespace
