/*
 * Starts a child as leader of its own process group, with its output going to two files, and turns
 * its end into an Outcome. Background's constructor installs the signal handlers, spawns, then
 * enters the group in live_groups. wait() polls, reaps, frees the entry and reads the files back,
 * and stop() and the destructor end in that same wait(). live_groups is shared with the signal
 * handler, so its entries are atomics. Once reaped_ is set, the pid must not be signalled again.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace proc {
namespace {

// The groups of the children not yet reaped. In their own groups they miss
// the terminal's Ctrl-C, so a test that dies of one ends them first.
std::array<std::atomic<pid_t>, 256> live_groups{};

// Runs inside a signal handler, so it keeps to atomic loads, kill, sigaction and raise: a lock or
// an allocation here could deadlock.
void end_live_groups_and_die(int signal) {
  for (const std::atomic<pid_t>& group : live_groups) {
    const pid_t leader = group.load();
    // A free slot holds 0, and kill(0) would hit the test's own group, hence the check.
    if (leader > 0) kill(-leader, SIGKILL);
  }
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(signal, &by_default, nullptr);
  // The signal is blocked while its handler runs, so this one stays pending and ends the process
  // when the handler returns.
  raise(signal);  // now as if never handled
}

void end_live_groups_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      sigaction(signal, nullptr, &current);
      if (current.sa_handler != SIG_DFL) continue;  // ignored, or someone else's
      struct sigaction end {};
      end.sa_handler = end_live_groups_and_die;
      sigemptyset(&end.sa_mask);
      sigaction(signal, &end, nullptr);
    }
  });
}

void track_group(pid_t leader) {
  for (std::atomic<pid_t>& group : live_groups) {
    pid_t free = 0;
    // A failed exchange writes the value it found into `free`, so that must start at 0 again for
    // each slot. The exchange also keeps two threads from claiming the same slot.
    if (group.compare_exchange_strong(free, leader)) return;
  }
}

void untrack_group(pid_t leader) {
  for (std::atomic<pid_t>& group : live_groups) {
    pid_t tracked = leader;
    if (group.compare_exchange_strong(tracked, 0)) return;
  }
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The null at
// the end is how exec finds where the list stops.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, const Env& env, const std::string& out,
            const std::string& err) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_vars = c_strings(vars);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input, a child that reads gets end of file at once and cannot wait on
  // the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A group of its own, led by it, so that what it starts in turn (runuser's
  // and dbus-run-session's children) ends with it: see end_group().
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the group's id the child's own pid, which is why kill(-pid_) reaches the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // posix_spawnp returns its error rather than setting errno. Both objects are destroyed before
  // the throw, so a failed start leaks neither.
  const int failed =
      posix_spawnp(&pid, c_args[0], &actions, &attributes, c_args.data(), c_vars.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// waitpid, again where a signal cut it short.
pid_t reap(pid_t pid, int* wait_status, int options) {
  pid_t waited = -1;
  do {
    waited = waitpid(pid, wait_status, options);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

// Exit status 3 gives exited = true, status = 3; death by SIGKILL gives exited = false, status =
// 9.
Outcome outcome_of(int wait_status) {
  Outcome outcome;
  outcome.exited = WIFEXITED(wait_status);
  outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  return outcome;
}

}  // namespace

Env inherited_env() {
  Env env;
  for (char** var = environ; *var != nullptr; ++var) {
    const std::string entry = *var;
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c". An entry without '=' is
    // dropped.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> with_mounted(const std::vector<std::pair<std::string, std::string>>& over,
                                      const std::vector<std::string>& argv) {
  // For {"a", "b"} and the command ls, the shell gets $0 = sh and then a b -- ls. It mounts a over
  // b, shifts both away, stops at --, drops that and execs ls, which thus keeps the shell's pid
  // and reports its own status.
  std::vector<std::string> wrapped{
      "unshare",
      "--mount",
      "sh",
      "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; "
      "shift; exec \"$@\"",
      "sh"};
  for (const auto& [what, where] : over) {
    wrapped.push_back(what);
    wrapped.push_back(where);
  }
  wrapped.emplace_back("--");
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TempDir::TempDir(const std::string& parent) : path_(parent + "/tones-test-XXXXXX") {
  // mkdtemp replaces the X's in place, so path_ then holds the real name. If this throws, the
  // destructor does not run and nothing is removed.
  if (mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Outcome run(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds limit) {
  // Declared before the process so that it is destroyed after it: the logs' directory outlasts
  // both the child and the reading of its output.
  const TempDir dir;
  Background process(argv, env, dir / "run");
  return process.wait(limit);
}

Background::Background(const std::vector<std::string>& argv, const Env& env, const std::string& log)
    : out_path_(log + ".out"), err_path_(log + ".err"), started_(std::chrono::steady_clock::now()) {
  end_live_groups_on_interrupt();
  pid_ = spawn(argv, env, out_path_, err_path_);
  track_group(pid_);
}

Background::~Background() {
  if (!reaped_) stop(SIGKILL);
}

bool Background::running() {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child for wait() to reap. While it still runs, waitid returns 0 and
  // si_pid stays 0.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

Outcome Background::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wait_status = 0;
  bool timed_out = false;
  pid_t waited = 0;
  while ((waited = reap(pid_, &wait_status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The group must be killed before the leader is reaped, while its id is surely still its
      // own. The blocking reap then returns soon.
      end_group(SIGKILL);
      waited = reap(pid_, &wait_status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Saved at once, since the calls below may overwrite errno.
  const int wait_error = errno;
  // Reaped or not ours to wait for: either way its pid may be another's now.
  reaped_ = true;
  untrack_group(pid_);
  // Without a status, nothing is known of how it ended: not a success.
  Outcome outcome = waited == pid_ ? outcome_of(wait_status) : Outcome{};
  outcome.timed_out = timed_out;
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  outcome.out = slurp(out_path_);
  outcome.err = slurp(err_path_);
  if (waited != pid_) outcome.err += "\nwaitpid failed: " + std::string(std::strerror(wait_error));
  return outcome;
}

void Background::end_group(int signal) {
  // Only while the leader is not reaped: until then its group cannot be
  // another's.
  if (!reaped_) kill(-pid_, signal);
}

Outcome Background::stop(int signal) {
  end_group(signal);
  // A process that outlives `signal` by ten seconds has its group killed by wait(), and the
  // outcome says timed_out.
  return wait(std::chrono::seconds(10));
}

std::size_t times_said(const std::string& path, const std::string& said) {
  const std::string text = slurp(path);
  std::size_t count = 0;
  // Goes on one character after each find, so overlaps count: "aa" is said twice in "aaa".
  for (std::size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) {
    ++count;
  }
  return count;
}

long file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

}  // namespace proc
