/*
 * Measures how late a top-priority thread wakes from sleeps of a millisecond, and keeps long
 * delays as holds. The constructor waits to learn whether the thread got real-time scheduling;
 * without it, the thread ends and the list stays empty. The wait for quiet polls that list, which
 * a mutex guards.
 */
#include "hold_witness.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <future>

namespace sound {

namespace {

std::int64_t nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

HoldWitness::HoldWitness() {
  std::promise<bool> real_time;
  std::future<bool> made = real_time.get_future();
  thread_ = std::thread([this, &real_time] {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    const bool can = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    // Answered before watch(), which returns only once done_ is set: the constructor would
    // otherwise block for good.
    real_time.set_value(can);
    if (can) watch();
  });
  watching_ = made.get();
}

HoldWitness::~HoldWitness() {
  // Set before the join, since watch() looks at it once a tick.
  done_ = true;
  thread_.join();
}

std::vector<HoldWitness::Hold> HoldWitness::holds() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return holds_;
}

std::string HoldWitness::said(const Hold& hold) {
  char line[64];
  std::snprintf(line, sizeof line, "%.1f ms at [%.6f]", hold.ms, hold.began);
  return line;
}

void HoldWitness::watch() {
  constexpr std::int64_t kTick = 1000000;
  constexpr auto kHeld = static_cast<std::int64_t>(kHeldMs * 1e6);
  std::int64_t due = nanoseconds(CLOCK_MONOTONIC);
  while (!done_.load(std::memory_order_relaxed)) {
    due += kTick;
    const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    const std::int64_t now = nanoseconds(CLOCK_MONOTONIC);
    // Due at 100 ms and awake at 130 ms is a hold of 30 ms begun at 100; awake at 105 ms is none.
    if (now - due > kHeld) {
      const std::int64_t raw_minus_monotonic = nanoseconds(CLOCK_MONOTONIC_RAW) - now;
      const std::lock_guard<std::mutex> lock(mutex_);
      holds_.push_back({static_cast<double>(due + raw_minus_monotonic) / 1e9,
                        static_cast<double>(now - due) / 1e6});
    }
    // A thread held starts again from now.
    if (now - due > kTick) due = now;
  }
}

void await_a_quiet_machine(std::chrono::seconds quiet, std::chrono::seconds at_most) {
  const HoldWitness witness;
  if (!witness.watching()) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + at_most;
  Clock::time_point quiet_since = Clock::now();
  std::size_t seen = 0;
  while (Clock::now() < until && Clock::now() - quiet_since < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t held = witness.holds().size();
    // A new hold restarts the count: after one at 0.5 s, a quiet of 1 s ends near 1.5 s.
    if (held != seen) quiet_since = Clock::now();
    seen = held;
  }
}

}  // namespace sound
