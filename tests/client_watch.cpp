/*
 * Keeps pw-mon running against a PipeWire server and finds in its output which client API a
 * process came through. The constructor starts the monitor, writing to a file in the watch's own
 * directory; api_of() rereads and reparses that whole file every 10 ms until one object has both
 * the pid and an API, or time runs out. A client already gone is still found, as its lines stay in
 * the file.
 */
#include "client_watch.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sound {

namespace {

// pw-mon's lines for an object: "\tid: 45", then its properties as
// " \t\tapplication.process.id = \"4711\"", each marked '*' where changed.
using Properties = std::map<std::string, std::string>;

std::map<std::string, Properties> objects_in(const std::string& said) {
  std::map<std::string, Properties> objects;
  std::istringstream lines(said);
  std::string id;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find_first_not_of(" \t*");
    if (first == std::string::npos) continue;
    const std::string text = line.substr(first);
    if (text.starts_with("id: ")) {
      id = text.substr(4);
      continue;
    }
    const std::size_t equals = text.find(" = \"");
    if (id.empty() || equals == std::string::npos || !text.ends_with("\"")) continue;
    // For `a = "bc"`, 8 characters with `equals` at 1, the value starts at 5 and is 8 - 1 - 5 = 2
    // long. A later line for the same key replaces it.
    objects[id][text.substr(0, equals)] = text.substr(equals + 4, text.size() - equals - 5);
  }
  return objects;
}

}  // namespace

// Line-buffered, so that what it is told is on file at once.
ClientWatch::ClientWatch(const Server& server)
    : monitor_({"stdbuf", "-oL", "pw-mon", "--no-colors"}, server.env, dir_ / "monitor") {
  if (server.kind != Kind::pipewire) throw std::logic_error("a client watch needs PipeWire");
}

std::string ClientWatch::api_of(pid_t pid, std::chrono::milliseconds within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  do {
    for (auto& [id, properties] : objects_in(proc::slurp(dir_ / "monitor.out"))) {
      if (properties["application.process.id"] == std::to_string(pid) &&
          properties.contains("client.api")) {
        return properties["client.api"];
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < give_up);
  return "none";
}

}  // namespace sound
