#include "alsa_lookup.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace tone {
namespace {

// Whether a configuration file, comments aside, names the pulse hook, or
// sets a default that mentions the pulse plugin. One that cannot be read
// may.
bool mentions_pulse(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool hook = false;
  bool default_set = false;
  bool pulse = false;
  std::array<char, 512> line{};
  while (!hook && std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
    std::string_view text(line.data());
    text = text.substr(0, text.find('#'));
    hook = text.find("conf_pulse") != std::string_view::npos;
    default_set = default_set || text.find("!default") != std::string_view::npos;
    pulse = pulse || text.find("pulse") != std::string_view::npos;
  }
  const bool may = hook || (default_set && pulse) || std::ferror(file) != 0;
  std::fclose(file);
  return may;
}

}  // namespace

bool alsa_may_load_libpulse(const Variable& variable, const std::string& root) {
  // A configuration of the user's choosing is read in full by alsa-lib.
  if (variable("ALSA_CONFIG_PATH") != nullptr) return true;
  const char* home = variable("HOME");
  const char* config_home = variable("XDG_CONFIG_HOME");
  if (home == nullptr && config_home == nullptr) return true;
  const std::string user_config =
      config_home != nullptr ? std::string(config_home) : std::string(home) + "/.config";
  return (home != nullptr && mentions_pulse(std::string(home) + "/.asoundrc")) ||
         mentions_pulse(user_config + "/alsa/asoundrc") ||
         mentions_pulse(root + "/etc/asound.conf") ||
         any_conf_file_may(root + "/etc/alsa/conf.d", mentions_pulse) ||
         any_conf_file_may(root + "/usr/share/alsa/alsa.conf.d", mentions_pulse);
}

}  // namespace tone
