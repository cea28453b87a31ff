// Whether libpulse could find a sound server here. Loading libpulse costs
// some 2 MB and a few ms even where no server runs, so it is skipped where
// it could find none.
#pragma once

#include <functional>
#include <string>

namespace tone {

// The value of an environment variable, or null where it is not set.
using Variable = std::function<const char*(const char*)>;

// The process's own: read before any library is opened that could start a
// thread, and nothing in the programs sets a variable.
const char* environment_variable(const char* name);

// Whether any `.conf` file in `dir` `may` say so: a folder that cannot be
// read may too, and only "no such folder" is an answer.
bool any_conf_file_may(const std::string& dir, bool (*may)(const std::string& path));

// False only where nothing could lead libpulse to a server: no server named
// by the environment but sockets that are not there, no X display or client
// configuration that may name one, and no socket where a user's or the
// system's server listens. In any doubt, true.
// `root` is prefixed to the system's own paths (/run, /etc).
bool server_may_be_found(const Variable& variable, const std::string& root = "");

}  // namespace tone
