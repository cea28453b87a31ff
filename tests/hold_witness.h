// A real-time thread of the highest priority, woken each millisecond while
// its witness lives, to say when the machine held it. A virtual machine may
// hold every real-time thread at once for tens of ms (ours, up to 60 ms, in
// bursts some 15-20 s apart), and a server's thread held so may leave a
// stretch of a stream unplayed. PipeWire's graph says which cycles that cost; the
// PulseAudio daemon says nothing, so only the witness tells such a take from
// the program's fault. No thread of a server's waits less for the CPU.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sound {

class HoldWitness {
 public:
  // Woken later than this, the thread was held: at the highest priority,
  // it is otherwise late by at most a few ms, however busy the machine.
  static constexpr double kHeldMs = 10;

  struct Hold {
    double began = 0;  // on the raw monotonic clock that stamps PipeWire's log, in s
    double ms = 0;
  };

  // Watches only where the user may run real-time threads.
  HoldWitness();
  HoldWitness(const HoldWitness&) = delete;
  HoldWitness& operator=(const HoldWitness&) = delete;
  ~HoldWitness();

  bool watching() const { return watching_; }
  std::vector<Hold> holds() const;
  // "27.3 ms at [30303.798638]", as the logs stamp their lines.
  static std::string said(const Hold& hold);

 private:
  void watch();

  bool watching_ = false;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Hold> holds_;
  std::thread thread_;
};

// Waits until the machine has held no real-time thread for `quiet`, or for
// `at_most`: holds come in bursts, and a take made again at once fell into
// the same one. Returns at once where no witness may watch.
void await_a_quiet_machine(std::chrono::seconds quiet, std::chrono::seconds at_most);

}  // namespace sound
