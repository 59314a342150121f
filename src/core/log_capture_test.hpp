// Test support: the log and the client lines kept in memory, stamped with a
// fixed time, so that a test reads them exactly.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace kestrelsync::testing {

/// The time every captured line shows (2024-12-31 23:59:05), as each channel
/// writes it.
inline constexpr std::string_view kLogStamp = "2024/12/31 23:59";
inline constexpr std::string_view kClientStamp = "2024/12/31 23:59:05";

/// For its life, what the process-wide log and the client lines write is kept
/// here instead of reaching standard output and standard error, and their
/// stamps show the fixed time.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetClock([] {
      std::tm tm{};
      tm.tm_year = 2024 - 1900;
      tm.tm_mon = 11;
      tm.tm_mday = 31;
      tm.tm_hour = 23;
      tm.tm_min = 59;
      tm.tm_sec = 5;
      return tm;
    });
    log::Default().SetSink([this](std::string_view line) { Keep(out_, line); });
    log::SetClientSink([this](std::string_view line) { Keep(err_, line); });
  }
  ~CapturedLog() {
    log::Default().SetSink({});
    log::SetClientSink({});
    log::SetClock({});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// What the log wrote (standard output's bytes).
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  /// What the client lines wrote (standard error's bytes).
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void Keep(std::string& to, std::string_view line) {
    std::lock_guard lock(mutex_);
    to += line;
  }

  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

/// One captured line without its stamp: "[ERRO] 2024/12/31 23:59 m" reads
/// "[ERRO] m", "2024/12/31 23:59:05 [crm] m" reads "[crm] m". Returns nothing
/// when the line carries no stamp where a line of either channel has it (the
/// continuation of a message written on several lines, a stray write).
inline std::optional<std::string> Unstamped(std::string_view line) {
  const std::string client_prefix = std::string(kClientStamp) + " ";
  if (line.starts_with(client_prefix)) return std::string(line.substr(client_prefix.size()));
  // A log line opens with its tag, "[INFO]", then the stamp.
  constexpr size_t kTag = 6;
  const std::string stamp = " " + std::string(kLogStamp) + " ";
  if (line.size() >= kTag + stamp.size() && line[0] == '[' && line[kTag - 1] == ']' &&
      line.substr(kTag, stamp.size()) == stamp) {
    return std::string(line.substr(0, kTag)) + " " + std::string(line.substr(kTag + stamp.size()));
  }
  return std::nullopt;
}

/// A capture with the stamp taken out of every line that carries it; the
/// other lines, and the line feeds, as they are.
inline std::string WithoutStamps(std::string_view captured) {
  std::string out;
  while (!captured.empty()) {
    const size_t end = captured.find('\n');
    const std::string_view line = captured.substr(0, end);
    const std::optional<std::string> unstamped = Unstamped(line);
    out += unstamped ? *unstamped : std::string(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    captured.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace kestrelsync::testing
