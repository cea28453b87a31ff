/*
 * Decides, from what a server's processes logged, whether a take was spoiled by the machine or the
 * graph instead of by the program under test. A ServerLogs object notes how long each log is when
 * it is made, and later queries read on from there, so it has to exist before the program starts.
 * The free functions classify single log lines by the states they give to nodes, and the cycle
 * check combines those verdicts with the witnessed holds and the harm window. Times are compared
 * as seconds on one clock, shared by the log stamps, the holds and now().
 */
#include "void_take.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process.h"

namespace sound {
namespace {

using namespace std::chrono_literals;

// What PipeWire logs of a cycle that its graph did not finish.
constexpr const char* kUnfinishedCycle = "graph not finished";
// And of each node that it waited for in vain, after it.
constexpr const char* kLateNode = "client too slow";

// The state the line gives the node named `name` in, " woken", " at work"
// or " late", or "": "<name>-<id> <state>".
std::string state_of(const std::string& line, const std::string& name) {
  // The leading space and trailing hyphen keep a longer name that merely contains this one from
  // matching. In " sink_recorder-57 at work, ..." the digits are skipped and " at work" is
  // returned; its leading space is kept, and callers compare against it.
  const std::string named = " " + name + "-";
  for (std::size_t at = line.find(named); at != std::string::npos; at = line.find(named, at + 1)) {
    std::size_t id = at + named.size();
    const std::size_t digits = id;
    while (id < line.size() && std::isdigit(static_cast<unsigned char>(line[id])) != 0) ++id;
    // Without digits and then a space this is some other text or a longer hyphenated name, so the
    // search goes on along the line.
    if (id == digits || id == line.size() || line[id] != ' ') continue;
    return line.substr(id, line.find(',', id) - id);
  }
  return "";
}

std::string recorder_state(const std::string& line) { return state_of(line, "sink_recorder"); }

// "[D][12202.815369] pw.node ..."
double stamp_of(const std::string& line) {
  // Yields -1 for a line without a stamp, which sorts before any real time. strtod stops by itself
  // at the closing bracket.
  const std::size_t stamp = line.find("][");
  return stamp == std::string::npos ? -1 : std::strtod(line.c_str() + stamp + 2, nullptr);
}

// "received 12202.815369", the last such line of graph_watch's output.
double last_sent(const std::filesystem::path& out) {
  const std::string said = proc::slurp(out);
  const std::size_t at = said.rfind("received ");
  return at == std::string::npos ? -1 : std::strtod(said.c_str() + at + 9, nullptr);
}

// What each of a server's processes logs, in its runtime directory.
std::vector<std::filesystem::path> logs_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> logs;
  // An empty path means the server has no runtime directory of its own, and gives no logs.
  if (dir.empty() || !std::filesystem::is_directory(dir)) return logs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".err") {
      logs.push_back(entry.path());
    }
  }
  return logs;
}

// The lines of a log from byte `from` on. A negative offset reads from the start, and a file that
// cannot be opened gives no lines.
std::vector<std::string> since(const std::filesystem::path& path, long from) {
  std::ifstream log(path);
  log.seekg(std::max(from, 0L));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string watch_log_of(const std::string& graph_log, const char* kind) {
  return std::filesystem::path(graph_log).parent_path() / (std::string("graph_watch") + kind);
}

bool recorder_at_work(const std::string& line) { return recorder_state(line) == " at work"; }

// Blames `node` only where the line does not name the recorder in any state.
bool held_by(const std::string& line, const std::string& node) {
  if (line.find(kSkippedCycle) == std::string::npos || !recorder_state(line).empty()) return false;
  const std::string state = state_of(line, node);
  return state == " at work" || state == " late";
}

bool caught_at_work(const std::string& line) {
  return line.find(kSkippedCycle) != std::string::npos &&
         line.find(" at work") != std::string::npos;
}

// Evidence in the line itself is tried first and the witnessed holds last, so a skipped cycle can
// count as held even when `holds` is empty.
bool held(const std::string& line, double when, const std::vector<HoldWitness::Hold>& holds) {
  const std::size_t skipped = line.find(kSkippedCycle);
  if (skipped == std::string::npos) return false;
  // No node left in it: the driver itself woke a cycle late, held where a
  // witness on another core may have seen nothing.
  if (line.find(", ", skipped) == std::string::npos) return true;
  if (caught_at_work(line) || line.find(" late") != std::string::npos) return true;
  if (recorder_state(line) == " woken") return true;
  // The line is stamped with the cycle that began once the hold was over, at
  // most two of the longest cycles (2048 frames) after it began.
  return std::any_of(holds.begin(), holds.end(), [&](const HoldWitness::Hold& hold) {
    // A hold that began at 100.0 and lasted 30 ms accounts for stamps up to 100.13. Two cycles of
    // 2048 frames take about 85 ms at 48 kHz, which the 0.1 s covers.
    return when >= hold.began && when <= hold.began + hold.ms / 1000 + 0.1;
  });
}

ServerLogs::ServerLogs(const Server& server)
    : graph_(server.graph_log), watch_(graph_.empty() ? "" : watch_log_of(graph_)) {
  const auto dir = server.env.find("XDG_RUNTIME_DIR");
  if (dir != server.env.end()) dir_ = dir->second;
  for (const std::filesystem::path& log : logs_in(dir_))
    at_.emplace_back(log, proc::file_size(log));
  for (const std::string& log : {graph_, watch_}) {
    // The graph's log may already be among those of the runtime directory; a second entry would
    // report its faults twice.
    if (!log.empty() && !known(log)) at_.emplace_back(log, proc::file_size(log));
  }
}

std::string ServerLogs::faults() const {
  std::string said;
  // And from their start, those of a server restarted during the take.
  std::vector<std::pair<std::string, long>> logs = at_;
  for (const std::filesystem::path& log : logs_in(dir_)) {
    if (!known(log)) logs.emplace_back(log, 0);
  }
  for (const auto& [path, from] : logs) {
    for (const std::string& line : since(path, from)) {
      for (const char* fault :
           {"UNDERFLOW", "underrun read", "not finished", "too slow", "missed", "non-active",
            "XRun!", "Underrun!", "Buffer underrun", "end of underrun", kSkippedCycle}) {
        if (line.find(fault) != std::string::npos) {
          said += "\n  " + std::filesystem::path(path).filename().string() + ": " + line;
          // A line that matches several of the words is quoted once.
          break;
        }
      }
    }
  }
  return said;
}

// Must stay on the clock of the log stamps, since harm windows and waits taken from here are
// compared with them directly.
double ServerLogs::now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void ServerLogs::await_a_graph_that_would_say(const Server& server) {
  if (server.graph_log.empty()) return;
  std::ifstream log(server.graph_log);
  log.seekg(0, std::ios::end);
  // Only the last 64 KiB are searched, or the whole of a shorter log. If the seek lands inside a
  // line, its cut-off stamp reads as -1.
  log.seekg(std::max<std::streamoff>(0, log.tellg() - std::streamoff{64 * 1024}));
  double said = -1;
  for (std::string line; std::getline(log, line);) {
    if (line.find(kUnfinishedCycle) != std::string::npos) said = stamp_of(line);
  }
  if (said < 0) return;
  // Waits until 2.1 s after the last report: one stamped 100.0, seen at 100.6, costs 1.5 s. The
  // cap bounds the sleep if a stamp lies ahead of now().
  const double quiet = said + 2.1 - now();
  if (quiet > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(quiet, 2.1)));
}

// Waits until graph_watch has received something stamped no earlier than this call, so that its
// log covers the take before unfinished_cycle() reads it. The graph must still be running; after
// 1.5 s the wait ends without an error.
void ServerLogs::await_the_watch(const Server& server) {
  if (server.graph_log.empty()) return;
  const std::filesystem::path out = watch_log_of(server.graph_log, ".out");
  const double until = now();
  while (last_sent(out) < until && now() < until + 1.5) std::this_thread::sleep_for(20ms);
}

// Returns the first line that voids the take, log by log, or "" if there is none. With `from` and
// `to` both 0 the window is empty, and unfinished cycles count whatever their time.
std::string ServerLogs::unfinished_cycle(double from, double to,
                                         const std::vector<HoldWitness::Hold>& holds) const {
  for (const auto& [path, at] : at_) {
    if (path != graph_ && path != watch_) continue;
    for (const std::string& line : since(path, at)) {
      const double when = stamp_of(line);
      const bool unfinished = path == graph_ ? line.find(kUnfinishedCycle) != std::string::npos
                                             : held(line, when, holds);
      // Inside [from, to) an unfinished cycle is put down to the test's own harm, unless the
      // recorder was still at work in it.
      if (unfinished && (when < from || when >= to || recorder_at_work(line))) return line;
      // A report that the recorder was too slow voids the take at any time, even inside the harm
      // window.
      if (line.find(kLateNode) != std::string::npos &&
          line.find("(sink_recorder-") != std::string::npos) {
        return line;
      }
    }
  }
  return "";
}

bool ServerLogs::known(const std::string& log) const {
  return std::any_of(at_.begin(), at_.end(), [&](const auto& at) { return at.first == log; });
}

}  // namespace sound
