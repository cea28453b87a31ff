// Which client library a PipeWire hears each process through, told by a
// monitor of the server from before a take's stream appears until after the
// program ends. Asking the server now and then, as client_api_of() does,
// missed a sweep's client that came and went between two answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "process.h"
#include "sound_server.h"

namespace sound {

class ClientWatch {
 public:
  // Watches `server`'s clients from now on, and those it already has.
  explicit ClientWatch(const Server& server);
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Through which API (as client_api_of() names it) the server was seen to
  // hear a client of `pid`, or "none" once the monitor has had `within` to
  // be told of it: it may still be reading what the server sent.
  std::string api_of(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(2));

 private:
  proc::TempDir dir_;
  proc::Background monitor_;
};

}  // namespace sound
