#include "core/retry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"

namespace kestrelsync {

std::chrono::milliseconds RetryWait(int retry, long long retry_after, std::mt19937& random) {
  using std::chrono::milliseconds;
  if (retry_after >= 0) {
    return milliseconds(std::min(retry_after, limits::kMaxRetryWaitSeconds) * 1000);
  }
  milliseconds wait = kFirstRetryWait;
  for (int i = 1; i < retry && wait < kLastRetryWait; ++i) wait *= 2;
  wait = std::min(wait, kLastRetryWait);
  std::uniform_int_distribution<long long> jitter(0, wait.count() / 2);
  return wait - milliseconds(jitter(random));
}

namespace {

// The jitter's source, seeded from the system's entropy on the thread's first
// retry: seeding costs a read of the entropy source, which a run of thousands
// of requests that are never repeated should not pay for each of them.
std::mt19937& JitterSource() {
  thread_local std::mt19937 random(std::random_device{}());
  return random;
}

}  // namespace

Retrier::Retrier(int retries, std::string_view kind) : retries_(retries), kind_(kind) {}

bool Retrier::Again(std::string_view cause, long long retry_after) {
  if (done_ >= retries_ || stop::Requested()) return false;
  ++done_;
  const std::chrono::milliseconds wait = RetryWait(done_, retry_after, JitterSource());
  log::Warn(fmt::format("retrying the {} in {:.1f} s (retry {} of {}): {}", kind_,
                        static_cast<double>(wait.count()) / 1000.0, done_, retries_,
                        log::Shown(cause)));
  // A stop request ends the wait, and the request is not tried again.
  return stop::WaitFor(wait);
}

}  // namespace kestrelsync
