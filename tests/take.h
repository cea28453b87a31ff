// A take: the program run to its end while a server's recorder hears what
// it plays, made again while it measured nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "analysis.h"
#include "hold_witness.h"
#include "process.h"
#include "sound_server.h"
#include "void_take.h"

namespace sound {

struct Take {
  proc::Outcome outcome;
  analysis::Recording recording;
  // Where in the recording the program was started, known to within one of
  // the recorder's buffers (a graph cycle, some 21 ms), and when.
  double started_ms = 0;
  std::chrono::steady_clock::time_point started_at;
  // Where in the recording the harm began, at most a recorder's buffer
  // early, or -1 where none was said to.
  double harmed_ms = -1;
};

// Whether a take's `during` stops the program or the server on purpose, so
// that a cycle the graph did not finish, or the recorder missed, from when
// it calls `harm_begins()` (or from the start) until half a second after it
// returns may be the test's own doing: not one in which the recorder itself
// was late.
enum class Harm { none, intended };
void harm_begins();

// Makes a take with `make(n)`, n counting from 1, and again, at most twice,
// while it throws IncompleteTake, saying so. Such a take measured nothing,
// of the program or of the server; any other is the verdict, whatever it
// shows. The machine's holds come a few in 15 to 20 s: a take is made again
// once 20 s have passed without one, or 45 s.
template <typename Make>
auto made_again(Make make) -> decltype(make(1)) {
  constexpr int kTakes = 3;
  for (int made = 1;; ++made) {
    try {
      return make(made);
    } catch (const IncompleteTake& void_take) {
      if (made == kTakes) throw;
      std::printf("take %d of %d is void, made again: %s\n", made, kTakes, void_take.what());
      std::fflush(stdout);
      await_a_quiet_machine(std::chrono::seconds(20), std::chrono::seconds(45));
    }
  }
}

// Records the sink while `argv` runs to its end. `before` runs just before
// the program is started, `during` once it has been, while it plays. Throws
// IncompleteTake where the recorder says it missed part of what the sink
// played, or the graph it records did not finish a cycle unharmed.
Take record_once(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
                 const std::function<void(proc::Background&)>& during = {},
                 const std::function<void()>& before = {}, Harm harm = Harm::none);

// The same, made again while the take is void.
Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during = {},
            const std::function<void()>& before = {}, Harm harm = Harm::none);

// The server's recorder, running into a file of its own while this lives,
// for a test that acts on what has been heard so far. Unlike a take's, it
// is never judged, so its server may be harmed however the test likes.
class Listener {
 public:
  // Returns once sound flows into the file.
  explicit Listener(const Server& server);
  // What has been recorded so far.
  analysis::Recording heard() const;
  // Stops the recorder, and throws IncompleteTake where it says it missed
  // part of what the sink played.
  void stop();

  // Where in the recording it stood at a time, as a take's start.
  double known_ms = 0;
  std::chrono::steady_clock::time_point known_at;

 private:
  const proc::TempDir dir_;
  const std::string wav_;
  proc::Background recorder_;
};

}  // namespace sound
