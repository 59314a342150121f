#include "app/operations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "app/startup.hpp"

namespace kestrelsync::app {

std::optional<bool> ParseSwitch(std::string_view text) {
  if (text.empty()) return false;
  if (text == "1" || text == "true") return true;
  return std::nullopt;
}

std::optional<int> ParseRetries(std::string_view text) {
  if (text.empty()) return kDefaultRetries;
  int retries = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, retries);
  if (ec != std::errc() || ptr != end || text.front() == '-') return std::nullopt;
  if (retries < 0 || retries > kMaxRetries) return std::nullopt;
  return retries;
}

Status CheckMetricsPath(std::string_view path) {
  if (!path.starts_with('/')) return Fail("not an absolute path");
  const size_t slash = path.rfind('/');
  if (slash + 1 == path.size()) return Fail("names a folder, not a file");
  const std::string folder(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return Fail(fmt::format("its folder: {}", std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return Fail("its folder is not a folder");
  if (::stat(std::string(path).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return Fail("not a regular file");
  }
  return Ok();
}

Result<int> ReadExpiringDays() {
  const std::string text = OptionalEnv(kExpiringDaysSetting);
  if (text.empty()) return 0;
  int days = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, days);
  if (ec != std::errc() || ptr != end || text.front() == '-' || text.front() == '+' || days < 1 ||
      days > kMaxExpiringDays) {
    return Fail(
        fmt::format("invalid {} '{}': expected a whole number of days from 1 to {} "
                    "(unset: no renewals in the report)",
                    kExpiringDaysSetting, text, kMaxExpiringDays));
  }
  return days;
}

Result<Operations> ReadOperations() {
  Operations ops;
  auto read_switch = [](std::string_view name, bool& out) -> Status {
    const std::string text = OptionalEnv(name);
    std::optional<bool> on = ParseSwitch(text);
    if (!on)
      return Fail(
          fmt::format("invalid {} '{}': expected 1 or true (unset or empty: off)", name, text));
    out = *on;
    return Ok();
  };
  if (Status s = read_switch(kStrictExitSetting, ops.strict_exit); !s) return Fail(s.error());
  if (Status s = read_switch(kNotifyFailureSetting, ops.notify_failure); !s) {
    return Fail(s.error());
  }
  const std::string retries = OptionalEnv(kRetriesSetting);
  std::optional<int> parsed = ParseRetries(retries);
  if (!parsed) {
    return Fail(fmt::format("invalid {} '{}': expected a whole number from 0 to {} (unset: {})",
                            kRetriesSetting, retries, kMaxRetries, kDefaultRetries));
  }
  ops.retries = *parsed;
  Result<int> expiring_days = ReadExpiringDays();
  if (!expiring_days) return Fail(expiring_days.error());
  ops.expiring_days = *expiring_days;
  ops.metrics_file = OptionalEnv(kMetricsFileSetting);
  if (!ops.metrics_file.empty()) {
    if (Status s = CheckMetricsPath(ops.metrics_file); !s) {
      return Fail(
          fmt::format("invalid {} '{}': {}", kMetricsFileSetting, ops.metrics_file, s.error()));
    }
  }
  return ops;
}

}  // namespace kestrelsync::app
