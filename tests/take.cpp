#include "take.h"

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sound {
namespace {

using namespace std::chrono_literals;

// The samples in a recording so far: mono, 16-bit, after a 44-byte header.
long samples_in(const std::string& wav) { return (proc::file_size(wav) - 44) / 2; }

// The take that `during` is harming: when the harm began, by the log's clock
// and in samples of the file.
struct Harmed {
  std::string wav;
  double began = 0;
  long began_sample = 0;
};
Harmed* harmed = nullptr;

// How long after a harm the graph's and the recorder's misses stay its own.
constexpr double kHarmTailSeconds = 0.5;

// Whether the recorder's report, "sink_recorder: lost at 120 4800; …",
// places a loss outside [`from`, `to`), or cannot say where.
bool lost_outside(const std::string& report, long from, long to) {
  const std::size_t at = report.find(" at ");
  if (at == std::string::npos) return true;
  std::istringstream words(report.substr(at));
  std::string word;
  words >> word;  // "at"
  while (words >> word) {
    if (word == "and" || !std::isdigit(static_cast<unsigned char>(word[0]))) return true;
    const long sample = std::stol(word);
    if (sample < from || sample >= to) return true;
    if (word.back() == ';') break;
  }
  return false;
}

// In memory: a recorder whose write waits on a busy disk misses a cycle of
// the graph, and the take loses it.
std::string recordings_parent() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

std::vector<std::string> recording_into(const Server& server, const std::string& wav) {
  std::vector<std::string> argv = server.recorder;
  argv.push_back(wav);
  return argv;
}

// Returns once audio is flowing into `wav` (a null sink's monitor may take
// seconds to deliver its first data).
void await_sound(const Server& server, const std::string& wav, proc::Background& recorder) {
  const long rate = server.record_rate;  // mono, 16-bit, after a 44-byte header
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (proc::file_size(wav) < 44 + rate / 10 * 2) {
    if (!recorder.running() || std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the recorder did not start: " + recorder.stop(SIGKILL).err);
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Returns just after the recorder next writes to `wav`, or after 200 ms,
// so that what the file holds places a moment in it to within a write.
void await_a_write(const std::string& wav) {
  const long written = proc::file_size(wav);
  const auto at_most = std::chrono::steady_clock::now() + 200ms;
  while (proc::file_size(wav) == written && std::chrono::steady_clock::now() < at_most) {
    std::this_thread::sleep_for(100us);
  }
}

}  // namespace

Take record_once(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
                 const std::function<void(proc::Background&)>& during,
                 const std::function<void()>& before, Harm harm) {
  const proc::TempDir dir(recordings_parent());
  const std::string wav = dir / "take.wav";
  const long rate = server.record_rate;
  proc::Background recorder(recording_into(server, wav), server.env, dir / "recorder");
  // Start the program only once audio is flowing into the file.
  await_sound(server, wav, recorder);
  ServerLogs::await_a_graph_that_would_say(server);
  // Start it just as the recorder has written, to place the start in the file.
  await_a_write(wav);
  if (before) before();
  const ServerLogs logs(server);
  Take take;
  take.started_ms = static_cast<double>(samples_in(wav)) * 1000 / static_cast<double>(rate);
  take.started_at = std::chrono::steady_clock::now();
  const HoldWitness witness;
  proc::Background program(argv, env, dir / "program");
  // What the graph and the recorder do in the harm, and for half a second
  // after it, is the test's. The harms' own late cycles come as they begin
  // and while they last; a longer tail let a cycle that the load cost 0.8 s
  // after a sink move be judged as the program's.
  Harmed harm_window{wav};
  if (harm == Harm::intended) harmed = &harm_window;
  if (during) during(program);
  harmed = nullptr;
  double unjudged_to = 0;
  long unjudged_to_sample = 0;
  if (harm == Harm::intended) {
    unjudged_to = ServerLogs::now() + kHarmTailSeconds;
    unjudged_to_sample =
        samples_in(wav) + static_cast<long>(static_cast<double>(rate) * kHarmTailSeconds);
  }
  take.outcome = program.wait(120s);
  // The tail reaches the file within the sink's latency: wait for 300 ms
  // more of the recording, however slow the recorder is to write it.
  const long tail = proc::file_size(wav) + rate * 3 / 10 * 2;
  const auto tail_due = std::chrono::steady_clock::now() + 10s;
  while (proc::file_size(wav) < tail && recorder.running() &&
         std::chrono::steady_clock::now() < tail_due) {
    std::this_thread::sleep_for(5ms);
  }
  // While the recorder keeps the graph going.
  ServerLogs::await_the_watch(server);
  // And sets the daemon's sink to render as far ahead as it asks.
  const bool own_sink = server.kind == Kind::pulseaudio && server.graph_log.empty();
  const double sink_ahead_ms = own_sink ? sink_latency_ms(server) : 0;
  // Sound the recorder missed would be blamed on the program.
  const proc::Outcome recorded = recorder.stop(SIGINT);
  if (recorded.exited && recorded.status == 3 &&
      lost_outside(recorded.err, harm_window.began_sample, unjudged_to_sample))
    throw IncompleteTake("the recording is not whole: " + recorded.err);
  if (!recorded.exited || (recorded.status != 0 && recorded.status != 3) ||
      proc::file_size(wav) < tail) {
    throw std::runtime_error("the recorder failed (status " + std::to_string(recorded.status) +
                             (recorded.exited ? "" : ", killed") + "): " + recorded.err);
  }
  const std::vector<HoldWitness::Hold> holds = witness.holds();
  const std::string late = logs.unfinished_cycle(harm_window.began, unjudged_to, holds);
  if (!late.empty()) throw IncompleteTake(kGraphVoid + late);
  // The daemon says nothing of a hold, whatever it cost. A sink that
  // renders further ahead than the hold lasted rides it out: only the 10 ms
  // sinks' takes lost sound so. On an ALSA sink it holds 100 ms ahead, and
  // the graph below it speaks for itself.
  for (const HoldWitness::Hold& hold : holds) {
    if (own_sink && hold.ms > sink_ahead_ms) {
      throw IncompleteTake(
          "the machine held its real-time threads longer than the daemon's sink "
          "renders ahead, of which it says nothing: " +
          HoldWitness::said(hold));
    }
  }
  take.recording = analysis::read_wav(wav);
  if (harm_window.began > 0) {
    take.harmed_ms =
        static_cast<double>(harm_window.began_sample) * 1000 / static_cast<double>(rate);
  }
  // Tells a gap of the server's from one of the program's, when the test fails.
  const std::string said = logs.faults();
  if (!said.empty()) std::printf("the servers logged during the take:%s\n", said.c_str());
  std::fflush(stdout);
  return take;
}

void harm_begins() {
  if (harmed == nullptr) return;
  harmed->began = ServerLogs::now();
  harmed->began_sample = samples_in(harmed->wav);
}

Take record(const Server& server, const std::vector<std::string>& argv, const proc::Env& env,
            const std::function<void(proc::Background&)>& during,
            const std::function<void()>& before, Harm harm) {
  return made_again([&](int) { return record_once(server, argv, env, during, before, harm); });
}

Listener::Listener(const Server& server)
    : dir_(recordings_parent()),
      wav_(dir_ / "heard.wav"),
      recorder_(recording_into(server, wav_), server.env, dir_ / "recorder") {
  await_sound(server, wav_, recorder_);
  // As for a take: just as the recorder has written.
  await_a_write(wav_);
  known_ms = static_cast<double>(samples_in(wav_)) * 1000 / server.record_rate;
  known_at = std::chrono::steady_clock::now();
}

analysis::Recording Listener::heard() const { return analysis::read_wav(wav_); }

void Listener::stop() {
  const proc::Outcome recorded = recorder_.stop(SIGINT);
  if (recorded.exited && recorded.status == 3) {
    throw IncompleteTake("the recording is not whole: " + recorded.err);
  }
}

}  // namespace sound
