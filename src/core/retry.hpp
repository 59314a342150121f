// Retrying what is safe to retry: a request that may be repeated, or one
// whose refusal proves nothing was done, is tried again after a transient
// failure, a few times, each time waiting longer.
#pragma once

#include <chrono>
#include <random>
#include <string>
#include <string_view>

namespace kestrelsync {

/// How often a failed request is tried again unless the settings say
/// otherwise: three tries in all.
inline constexpr int kDefaultRetries = 2;

/// The wait before the first retry; each later one doubles it, up to the
/// last. A random part of up to half of it (the jitter) keeps the runs of
/// many machines from coming back in step.
inline constexpr std::chrono::milliseconds kFirstRetryWait{500};
inline constexpr std::chrono::milliseconds kLastRetryWait{30'000};

/// The wait before retry number `retry` (1 for the first): what the answer's
/// Retry-After asked, in seconds (-1: none), but no more than
/// limits::kMaxRetryWaitSeconds; otherwise the doubling wait less its jitter.
std::chrono::milliseconds RetryWait(int retry, long long retry_after, std::mt19937& random);

/// The tries of one request. After each failed try, Again() says whether to
/// try once more: when the failure is transient and tries are left it writes
/// the warn line ("retrying the <kind> in 1.2 s (retry 1 of 2): <cause>"),
/// waits, and returns true. A Retrier costs nothing until its first retry:
/// every request of the run has one, and nearly none of them is repeated.
class Retrier {
 public:
  /// `kind` names the request in the warn line ("index query", "creation").
  Retrier(int retries, std::string_view kind);

  bool Again(std::string_view cause, long long retry_after = -1);
  int retries_done() const { return done_; }

 private:
  int retries_;
  std::string kind_;
  int done_ = 0;
};

}  // namespace kestrelsync
