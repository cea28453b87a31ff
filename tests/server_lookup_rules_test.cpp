// Where libpulse is left unloaded: only where nothing could lead it to a
// server. Any doubt must load it, so every false answer here is a run that
// would play through ALSA beside a server the user meant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "alsa_lookup.h"
#include "process.h"
#include "server_lookup.h"

namespace {

namespace fs = std::filesystem;

// A small machine to look around in. The lookup gets the variables through a function and the root
// as a string, so a case changes neither the test's own environment nor the real /.
struct Scene {
  std::map<std::string, std::string> env;
  fs::path runtime, home, root;  // the user's runtime directory, home, and /
};

// `arrange` runs on a scene already filled with defaults, so it can add to them, overwrite them or
// erase them. `may_be_found` is the answer expected of the lookup, for both suites below.
struct Case {
  const char* name;
  std::function<void(Scene&)> arrange;
  bool may_be_found;
};

// Makes the parent folders too, so a case names only the file it is about. Empty text still
// creates the file, which is enough where only its presence matters.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A system client.conf that says `text`.
Case system_conf(const char* name, const char* text, bool names) {
  // The lambda keeps the pointer, not a copy of the text, and runs long after this returns: `text`
  // must be a literal or live as long. The same goes for the names and paths captured below.
  return {name, [text](Scene& s) { write(s.root / "etc/pulse/client.conf", text); }, names};
}

Case variable(const char* name) {
  // The value means nothing to any server: that the variable is set must be enough for a true
  // answer.
  return {name, [name](Scene& s) { s.env[name] = "anything"; }, true};
}

// Runs `lookup` in the scene that the case arranges, and says what it found.
template <typename Lookup>
bool looked_up(const Case& c, Lookup lookup) {
  // Each case gets a directory of its own, which lasts until the lookup has answered, so no case
  // sees another's files.
  const proc::TempDir dir;
  Scene scene{{}, dir / "runtime", dir / "home", dir / "root"};
  // These exist before each case, so "nothing" tests for missing files in folders that are there,
  // not for missing folders.
  for (const fs::path& made : {scene.runtime, scene.home, scene.root / "etc/pulse"}) {
    fs::create_directories(made);
  }
  // Both are set by default because their absence is itself a doubt: the cases that erase one
  // expect true.
  scene.env = {{"XDG_RUNTIME_DIR", scene.runtime}, {"HOME", scene.home}};
  c.arrange(scene);
  // Answers as getenv does: null for an unset variable, "" for one set to nothing. The pointers
  // lead into scene.env, which must not change once the case is arranged.
  const tone::Variable variable = [&scene](const char* name) -> const char* {
    const auto found = scene.env.find(name);
    return found == scene.env.end() ? nullptr : found->second.c_str();
  };
  return lookup(variable, scene.root.string());
}

class ServerLookupRules : public testing::TestWithParam<Case> {};

TEST_P(ServerLookupRules, LoadsLibpulseUnlessNothingCouldNameAServer) {
  EXPECT_EQ(looked_up(GetParam(), tone::server_may_be_found), GetParam().may_be_found);
}

// Many cases differ from a neighbour in one thing, which shows where the line runs. A PULSE_SERVER
// with a socket that is not there gives false; the same with " host" after it gives true, as the
// second entry could still be reached.
const Case kCases[] = {
    {"nothing", [](Scene&) {}, false},
    variable("PULSE_SERVER"),
    variable("PULSE_CLIENTCONFIG"),
    variable("PULSE_CONFIG_PATH"),
    variable("PULSE_RUNTIME_PATH"),
    variable("DISPLAY"),
    {"PULSE_SERVER_empty", [](Scene& s) { s.env["PULSE_SERVER"] = ""; }, true},
    {"PULSE_SERVER_socket_not_there",
     [](Scene& s) { s.env["PULSE_SERVER"] = "unix:" + (s.runtime / "gone").string(); }, false},
    {"PULSE_SERVER_path_not_there",
     [](Scene& s) { s.env["PULSE_SERVER"] = (s.runtime / "gone").string(); }, false},
    {"PULSE_SERVER_socket_there",
     [](Scene& s) {
       // An ordinary empty file takes the socket's place: the lookup is expected to go by the
       // path's existence, not to connect.
       write(s.runtime / "elsewhere/native", "");
       s.env["PULSE_SERVER"] = "unix:" + (s.runtime / "elsewhere/native").string();
     },
     true},
    {"PULSE_SERVER_a_socket_not_there_then_a_host",
     [](Scene& s) { s.env["PULSE_SERVER"] = "unix:" + (s.runtime / "gone").string() + " host"; },
     true},
    {"PULSE_SERVER_for_a_machine_not_there",
     [](Scene& s) { s.env["PULSE_SERVER"] = "{0123abcd}unix:" + (s.runtime / "gone").string(); },
     false},
    {"PULSE_SERVER_not_there_with_a_display",
     [](Scene& s) {
       // DISPLAY alone gives true. Here PULSE_SERVER already settles where to look, and that place
       // is not there, so the display must not count.
       s.env["PULSE_SERVER"] = "unix:" + (s.runtime / "gone").string();
       s.env["DISPLAY"] = ":0";
     },
     false},
    {"no_runtime_dir", [](Scene& s) { s.env.erase("XDG_RUNTIME_DIR"); }, true},
    {"no_home", [](Scene& s) { s.env.erase("HOME"); }, true},
    {"socket_in_runtime_dir", [](Scene& s) { write(s.runtime / "pulse/native", ""); }, true},
    {"dangling_socket_link",
     [](Scene& s) {
       // The link's target is never made, so a check that follows links would find nothing. The
       // link itself must still count as a doubt.
       fs::create_directories(s.runtime / "pulse");
       fs::create_symlink(s.runtime / "gone", s.runtime / "pulse/native");
     },
     true},
    {"runtime_dir_is_a_file",
     [](Scene& s) {
       // Nothing can lie beneath a file, so pulse/native is certainly absent. That error must be
       // told apart from those that leave a doubt.
       write(s.home / "runtime", "");
       s.env["XDG_RUNTIME_DIR"] = s.home / "runtime";
     },
     false},
    {"system_socket", [](Scene& s) { write(s.root / "run/pulse/native", ""); }, true},
    {"legacy_system_socket", [](Scene& s) { write(s.root / "var/run/pulse/native", ""); }, true},
    {"config_in_home", [](Scene& s) { write(s.home / ".config/pulse/client.conf", ""); }, true},
    {"legacy_config_in_home", [](Scene& s) { write(s.home / ".pulse/client.conf", ""); }, true},
    system_conf("system_default_server", "  default-server = unix:/x  # here\n", true),
    system_conf("system_auto_connect", "auto-connect-localhost = yes\n", true),
    system_conf("system_include", ".include /elsewhere.conf\n", true),
    system_conf("system_commented_out", "; default-server = unix:/x\n# default-server = y\n",
                false),
    system_conf("system_other_keys", "autospawn = no\ndaemon-binary = /bin/true\n", false),
    system_conf("system_named_on_a_late_line",
                "; set up by the admin\nautospawn = no\n\n\tdefault-server=tcp:host\n", true),
    {"system_config_unreadable",
     [](Scene& s) { fs::create_directories(s.root / "etc/pulse/client.conf"); }, true},
    {"system_config_dir_is_a_file",
     [](Scene& s) {
       // looked_up() has already made etc/pulse a folder, and a file cannot be written over one.
       // The text does name a server, but not in a place where a client.conf could be, so the
       // answer is false.
       fs::remove_all(s.root / "etc/pulse");
       write(s.root / "etc/pulse", "default-server = x\n");
     },
     false},
    {"system_dir_names",
     [](Scene& s) { write(s.root / "etc/pulse/client.conf.d/50-x.conf", "default-server = x\n"); },
     true},
    {"system_dir_other_keys",
     [](Scene& s) { write(s.root / "etc/pulse/client.conf.d/50-x.conf", "autospawn = no\n"); },
     false},
    {"system_dir_not_a_conf",
     [](Scene& s) { write(s.root / "etc/pulse/client.conf.d/README", "default-server = x\n"); },
     false},
    {"system_dir_is_a_file",
     [](Scene& s) { write(s.root / "etc/pulse/client.conf.d", "default-server = x\n"); }, false},
};

INSTANTIATE_TEST_SUITE_P(Environments, ServerLookupRules, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& each) { return each.param.name; });

// Where ALSA's configuration may load libpulse, which would print, its log
// is turned off first: only where no file of it could.
class AlsaLoadsLibpulse : public testing::TestWithParam<Case> {};

// Shares Case with the suite above, but here `may_be_found` stands for whether ALSA may load
// libpulse.
TEST_P(AlsaLoadsLibpulse, OnlyWhereItsConfigurationNamesThePulsePlugin) {
  EXPECT_EQ(looked_up(GetParam(), tone::alsa_may_load_libpulse), GetParam().may_be_found);
}

// A file of ALSA's configuration, at `path` in the scene, that says `text`.
Case alsa_file(const char* name, const char* path, const char* text, bool may) {
  // "~/.asoundrc" loses two characters and lands in the scene's home; "/etc/asound.conf" loses one
  // and lands under its root.
  return {name,
          [path, text](Scene& s) {
            const std::string where = path;
            const fs::path base = where.starts_with("~/") ? s.home : s.root;
            // The leading slash has to go: joining a path to an absolute one yields the absolute
            // one alone, and the test would write to the real /etc.
            write(base / where.substr(where.starts_with("~/") ? 2 : 1), text);
          },
          may};
}

// Loads the library as soon as the configuration is read, whatever device is opened, so it counts
// wherever ALSA would read it.
constexpr const char* kHook =
    "hook_func.pulse_load_if_running {\n  lib \"libasound_module_conf_pulse.so\"\n"
    "  func \"conf_pulse_hook_load_if_running\"\n}\n";
// As the pulse plugins' package defines the device, for use by name only.
constexpr const char* kPulseDevice =
    "pcm.pulse {\n  @args [ DEVICE ]\n  @args.DEVICE {\n    type string\n    default \"\"\n  }\n"
    "  type pulse\n  device $DEVICE\n}\n";

// The same text can get either answer. kHook counts in 99-pulse.conf but not in
// 99-pulse.conf.example, and "type pulse" counts in the default device but not in kPulseDevice,
// which has to be asked for by name.
const Case kAlsaCases[] = {
    {"nothing", [](Scene&) {}, false},
    variable("ALSA_CONFIG_PATH"),
    {"no_home", [](Scene& s) { s.env.erase("HOME"); }, true},
    alsa_file("hook_in_home", "~/.asoundrc", kHook, true),
    alsa_file("default_pulse_in_home", "~/.asoundrc", "pcm.!default pulse\n", true),
    alsa_file("default_block_in_home", "~/.asoundrc", "pcm.!default {\n  type pulse\n}\n", true),
    alsa_file("default_elsewhere_in_home", "~/.asoundrc", "pcm.!default {\n  type pipewire\n}\n",
              false),
    alsa_file("hook_commented_out", "~/.asoundrc", "# lib \"libasound_module_conf_pulse.so\"\n",
              false),
    alsa_file("default_pulse_in_config_home", "~/.config/alsa/asoundrc", "pcm.!default pulse\n",
              true),
    {"default_pulse_in_xdg_config_home",
     [](Scene& s) {
       // Nothing is put in ~/.config, so only a lookup that follows XDG_CONFIG_HOME can find this
       // file.
       write(s.home / "elsewhere/alsa/asoundrc", "pcm.!default pulse\n");
       s.env["XDG_CONFIG_HOME"] = s.home / "elsewhere";
     },
     true},
    alsa_file("default_pulse_system_wide", "/etc/asound.conf", "pcm.!default pulse\n", true),
    alsa_file("hook_in_conf_d", "/etc/alsa/conf.d/99-pulse.conf", kHook, true),
    alsa_file("hook_in_shared_conf_d", "/usr/share/alsa/alsa.conf.d/pulse.conf", kHook, true),
    alsa_file("pulse_device_by_name_only", "/etc/alsa/conf.d/50-pulseaudio.conf", kPulseDevice,
              false),
    alsa_file("hook_not_enabled", "/etc/alsa/conf.d/99-pulse.conf.example", kHook, false),
    {"home_config_unreadable", [](Scene& s) { fs::create_directories(s.home / ".asoundrc"); },
     true},
};

INSTANTIATE_TEST_SUITE_P(Configurations, AlsaLoadsLibpulse, testing::ValuesIn(kAlsaCases),
                         [](const testing::TestParamInfo<Case>& each) { return each.param.name; });

}  // namespace
