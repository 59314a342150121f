#include "core/stop.hpp"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kestrelsync::stop {
namespace {

constexpr int kNoStop = -1;
constexpr int kTimeLimit = 0;

// Both are lock-free, as a signal handler needs.
std::atomic<int> g_cause{kNoStop};
// The limit on the monotonic clock, in nanoseconds; 0 for none.
std::atomic<int64_t> g_limit_ns{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

extern "C" void OnStopSignal(int signal) {
  int expected = kNoStop;
  // The first cause is the one told.
  g_cause.compare_exchange_strong(expected, signal);
}

}  // namespace

void Arm(long seconds) {
  g_limit_ns.store(MonotonicNanos() + static_cast<int64_t>(seconds) * 1'000'000'000);
}

void WatchSignals() {
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in a system call returns, and the run looks.
  action.sa_flags = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool Requested() {
  if (g_cause.load(std::memory_order_relaxed) != kNoStop) return true;
  const int64_t limit = g_limit_ns.load(std::memory_order_relaxed);
  if (limit == 0 || MonotonicNanos() < limit) return false;
  int expected = kNoStop;
  g_cause.compare_exchange_strong(expected, kTimeLimit);
  return true;
}

int Cause() {
  static_cast<void>(Requested());
  return g_cause.load();
}

std::chrono::milliseconds TimeLeft() {
  const int64_t limit = g_limit_ns.load();
  if (limit == 0) return std::chrono::hours(24);
  return std::chrono::milliseconds(std::max<int64_t>(0, (limit - MonotonicNanos()) / 1'000'000));
}

bool WaitFor(std::chrono::milliseconds duration) {
  // In slices, so that the time limit is seen too (a signal ends a slice at
  // once).
  constexpr std::chrono::milliseconds kSlice(100);
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (Requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    const auto step = std::min<std::chrono::nanoseconds>(end - now, kSlice);
    timespec pause{.tv_sec = static_cast<time_t>(step.count() / 1'000'000'000),
                   .tv_nsec = static_cast<long>(step.count() % 1'000'000'000)};
    nanosleep(&pause, nullptr);
  }
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

void ResetForTest() {
  g_cause.store(kNoStop);
  g_limit_ns.store(0);
}

}  // namespace kestrelsync::stop
