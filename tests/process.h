// Starting the programs under test, and the tools that listen to them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace proc {

using Env = std::map<std::string, std::string>;

Env inherited_env();

struct Outcome {
  bool exited = false;  // false: killed by a signal, hung and killed, or not waited for
  int status = -1;      // exit status, or the signal; -1 when waitpid failed
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;  // wall time, for figures only
};

// Runs `argv` to the end, killing it after `limit` so that a hang fails
// the test rather than the run.
Outcome run(const std::vector<std::string>& argv, const Env& env,
            std::chrono::milliseconds limit = std::chrono::seconds(120));

// A process that runs beside the test until stopped, leading a process
// group of its own with whatever it starts.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const Env& env, const std::string& log);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // The process itself, for a signal meant for it alone.
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal` to its group and reaps the process.
  Outcome stop(int signal);
  // Waits for the process to end by itself; past `limit`, kills its group.
  Outcome wait(std::chrono::milliseconds limit);

 private:
  void end_group(int signal);

  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::chrono::steady_clock::time_point started_;
  bool reaped_ = false;
};

// `argv` run in a mount namespace of its own, with each file or folder
// `over.first` mounted over `over.second`. It exits 125 when it cannot.
std::vector<std::string> with_mounted(const std::vector<std::pair<std::string, std::string>>& over,
                                      const std::vector<std::string>& argv);

// True in CI, where a test that cannot reach what it needs fails rather than skips.
bool in_ci();

// A fresh directory, removed with all in it when this goes.
class TempDir {
 public:
  // Under `parent`, which must exist.
  explicit TempDir(const std::string& parent = "/tmp");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
std::string slurp(const std::string& path);
// How often the file at `path` holds `said`; 0 where there is none.
std::size_t times_said(const std::string& path, const std::string& said);
// The size of the file at `path` in bytes, or -1 where there is none.
long file_size(const std::string& path);

}  // namespace proc
