#include "server_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tone {
namespace {

// Whether `path` may be there: only "no such file" is an answer.
bool may_exist(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Whether a client configuration file may point libpulse at a server
// other than its sockets: an address, the X display, the local host, or
// a file included that says so.
bool config_may_name_server(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool names = false;
  std::array<char, 512> line{};
  while (!names && std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
    std::string_view key(line.data());
    key.remove_prefix(std::min(key.find_first_not_of(" \t\r\n"), key.size()));
    key = key.substr(0, key.find_first_of("=#;\r\n"));
    names = key.starts_with(".include") || key.starts_with("default-server") ||
            key.starts_with("auto-connect-");
  }
  names = names || std::ferror(file) != 0;
  std::fclose(file);
  return names;
}

// Whether a server that PULSE_SERVER lists may answer: one named by a
// socket path that is not there cannot, and libpulse then tries no other.
// Any other address, or a list it may read otherwise, may.
bool listed_server_may_answer(std::string_view list) {
  bool listed = false;
  while (!list.empty()) {
    const std::size_t from = list.find_first_not_of(" \t\r\n");
    if (from == std::string_view::npos) break;
    list.remove_prefix(from);
    std::string_view entry = list.substr(0, list.find_first_of(" \t\r\n"));
    list.remove_prefix(entry.size());
    listed = true;
    // "{machine-id}address": for that machine only, which may be this one.
    if (entry.starts_with('{')) {
      const std::size_t close = entry.find('}');
      if (close == std::string_view::npos) return true;
      entry.remove_prefix(close + 1);
    }
    if (entry.starts_with("unix:")) entry.remove_prefix(5);
    if (!entry.starts_with('/') || may_exist(std::string(entry))) return true;
  }
  return !listed;
}

}  // namespace

bool any_conf_file_may(const std::string& dir_path, bool (*may)(const std::string& path)) {
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool found = false;
  // No other thread shares this directory stream.
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (name.ends_with(".conf")) found = found || may(dir_path + '/' + entry->d_name);
  }
  closedir(dir);
  return found;
}

const char* environment_variable(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

bool server_may_be_found(const Variable& variable, const std::string& root) {
  if (const char* listed = variable("PULSE_SERVER")) return listed_server_may_answer(listed);
  for (const char* name :
       {"PULSE_CLIENTCONFIG", "PULSE_CONFIG_PATH", "PULSE_RUNTIME_PATH", "DISPLAY"}) {
    if (variable(name) != nullptr) return true;
  }
  const char* runtime = variable("XDG_RUNTIME_DIR");
  const char* home = variable("HOME");
  if (runtime == nullptr || home == nullptr) return true;
  const std::string user = home;
  return may_exist(std::string(runtime) + "/pulse/native") ||
         may_exist(root + "/run/pulse/native") || may_exist(root + "/var/run/pulse/native") ||
         may_exist(user + "/.pulse/client.conf") ||
         may_exist(user + "/.config/pulse/client.conf") ||
         config_may_name_server(root + "/etc/pulse/client.conf") ||
         any_conf_file_may(root + "/etc/pulse/client.conf.d", config_may_name_server);
}

}  // namespace tone
