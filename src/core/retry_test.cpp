/*
 * Checks the wait computed before a retry and the refusal to retry when none is allowed. The
 * generators have a fixed seed, and no test really sleeps.
 */
#include "core/retry.hpp"

#include <gtest/gtest.h>

#include "core/limits.hpp"

namespace kestrelsync {
namespace {

using std::chrono::milliseconds;

TEST(RetryWait, HonoursRetryAfterUpToItsBound) {
  std::mt19937 random(1);
  // Zero is a real Retry-After and means no wait; only a negative value selects the doubling wait.
  EXPECT_EQ(RetryWait(1, 0, random), milliseconds(0));
  EXPECT_EQ(RetryWait(2, 7, random), milliseconds(7000));
  EXPECT_EQ(RetryWait(1, 1'000'000, random), milliseconds(limits::kMaxRetryWaitSeconds * 1000));
}

TEST(RetryWait, DoublesWithJitterUpToTheLastWait) {
  std::mt19937 random(1);
  const struct {
    int retry;
    milliseconds full;
  } rows[] = {{1, kFirstRetryWait},
              {2, 2 * kFirstRetryWait},
              {3, 4 * kFirstRetryWait},
              {40, kLastRetryWait}};
  // Jitter takes off at most half, so retry 3 waits between 1000 and 2000 ms. Retry 40 shows that
  // the doubling stops at the last wait.
  for (const auto& row : rows) {
    for (int i = 0; i < 50; ++i) {
      const milliseconds wait = RetryWait(row.retry, -1, random);
      EXPECT_LE(wait, row.full) << row.retry;
      EXPECT_GE(wait, row.full / 2) << row.retry;
    }
  }
}

TEST(Retrier, StopsWhenNoRetryIsLeft) {
  Retrier none(0, "index query");
  EXPECT_FALSE(none.Again("HTTP status 503"));
  EXPECT_EQ(none.retries_done(), 0);
}

}  // namespace
}  // namespace kestrelsync
