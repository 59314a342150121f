#include "app/deadline.hpp"

#include <time.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"

namespace kestrelsync::app {

std::optional<long> ParseTimeoutSeconds(std::string_view text) {
  if (text.empty()) return limits::kDefaultRunSeconds;
  long seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  // from_chars takes a leading minus sign; the setting is digits only.
  if (ec != std::errc() || ptr != end || text.front() == '-') return std::nullopt;
  if (seconds < 1 || seconds > limits::kMaxRunSeconds) return std::nullopt;
  return seconds;
}

std::string InvalidTimeoutMessage(std::string_view text) {
  return fmt::format("invalid {} '{}': expected a whole number of seconds from 1 to {} (unset: {})",
                     kTimeoutSetting, text, limits::kMaxRunSeconds, limits::kDefaultRunSeconds);
}

std::string TimeoutMessage(long seconds) {
  return fmt::format("run stopped: it did not end within its time limit of {} seconds ({})",
                     seconds, kTimeoutSetting);
}

void StartRunDeadline() {
  const std::string text = OptionalEnv(kTimeoutSetting);
  const std::optional<long> seconds = ParseTimeoutSeconds(text);
  if (!seconds) log::Fatal(InvalidTimeoutMessage(text));
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += *seconds;
  // A thread of its own sees the limit pass wherever the run is waiting: in
  // a transfer, a name lookup, or between requests. It shares nothing with
  // the run but the logger, so it is simply left behind when the run ends.
  std::thread([deadline, limit = *seconds] {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    log::Fatal(TimeoutMessage(limit));
  }).detach();
}

}  // namespace kestrelsync::app
