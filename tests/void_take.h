// Whether a take measured anything: a cycle the graph did not finish, or a
// hold of the machine, leaves a gap that no client can prevent, and is no
// verdict on the program or the server (docs/testing.md).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "hold_witness.h"
#include "sound_server.h"

namespace sound {

// What graph_watch, beside each private PipeWire, says of a cycle that the
// graph began and never completed, from the graph's profiler.
inline constexpr const char* kSkippedCycle = "cycle not completed";

// Whether graph_watch's `line`, stamped `when`, tells of a hold of the
// machine: the driver itself woke late, a node was at work as the driver went
// on (or finished only after), the recorder had yet to start, or the
// witness's `holds` place one then. A node that goes or stops while woken
// leaves such a cycle too (the program's, as it ends or is paused), but is
// only woken in it.
bool held(const std::string& line, double when, const std::vector<HoldWitness::Hold>& holds);

// Whether such a line finds the recorder at work as the driver went on: its
// thread stopped mid-cycle, which no harm of a test's does. A harm that
// stops the program or its server leaves the recorder woken or late,
// waiting on what it stopped, but never at work.
bool recorder_at_work(const std::string& line);
// Whether such a line finds the node named `node` (a stream, by the name its
// server gives it) at work or late while the recorder kept time: the graph
// waited on that stream, not on a machine that held every thread.
bool held_by(const std::string& line, const std::string& node);
// Whether such a line tells of a cycle the driver went on from while a node
// was still at work in it: a stop of that node's process caught mid-cycle
// takes that cycle of its stream with it.
bool caught_at_work(const std::string& line);
// Where graph_watch writes beside `graph_log`: `kind` ".err" for what it
// says, ".out" for when it was last sent the profiler's reports, "" for
// the two without their ending.
std::string watch_log_of(const std::string& graph_log, const char* kind = ".err");

// A take that the recorder says it missed part of, or in which the graph it
// records did not finish a cycle: it measured nothing.
struct IncompleteTake : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a take void for a cycle the graph did not finish says so: the graph
// names the cause, not the recorder or the witness.
inline constexpr const char* kGraphVoid = "the graph did not finish a cycle: ";

// What the servers' processes logged of a take: where each log stood
// before it, and what it said of faults after.
class ServerLogs {
 public:
  explicit ServerLogs(const Server& server);

  // A stream that ran dry, a device that ran out, or a cycle that the graph
  // did not finish, each with the log that said it.
  std::string faults() const;

  // Now, on the raw monotonic clock that stamps PipeWire's log.
  static double now();
  // PipeWire says that its graph did not finish a cycle at most once in 2 s:
  // after it said so, waits until it would say so again.
  static void await_a_graph_that_would_say(const Server& server);
  // The graph's profiler sends its reports once a second: waits until the
  // watch has been sent those of every cycle until now, or for a second and
  // a half, should the graph have stopped.
  static void await_the_watch(const Server& server);

  // The first cycle that the recorder's graph did not finish outside
  // [`from`, `to`), by its log or its profiler, or in which the recorder
  // itself was late, or "". Its driver then plays on without what was late,
  // the program's stream among it: a gap that no client can prevent. A harm
  // within [`from`, `to`) may make the program late, never the recorder.
  // `holds`, the witness's, place holds of the machine among the cycles.
  std::string unfinished_cycle(double from, double to,
                               const std::vector<HoldWitness::Hold>& holds) const;

 private:
  bool known(const std::string& log) const;

  std::string graph_;
  std::string watch_;
  std::string dir_;
  std::vector<std::pair<std::string, long>> at_;
};

}  // namespace sound
