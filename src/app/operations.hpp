// Settings for the people who run the job: what the exit status says, where
// the metrics go, whether a failure is told to the chat, how often a request
// is tried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/retry.hpp"

namespace kestrelsync::app {

inline constexpr std::string_view kStrictExitSetting = "KESTRELSYNC_STRICT_EXIT";
inline constexpr std::string_view kMetricsFileSetting = "KESTRELSYNC_METRICS_FILE";
inline constexpr std::string_view kNotifyFailureSetting = "TEAMS_NOTIFY_FAILURE";
inline constexpr std::string_view kRetriesSetting = "KESTRELSYNC_RETRIES";
inline constexpr std::string_view kExpiringDaysSetting = "TEAMS_REPORT_EXPIRING_DAYS";
/// The widest renewal window TEAMS_REPORT_EXPIRING_DAYS may ask: a year.
inline constexpr int kMaxExpiringDays = 365;

/// The exit status of a run that reached its end with a failed push, under
/// KESTRELSYNC_STRICT_EXIT.
inline constexpr int kPushFailedExitStatus = 3;
/// The most retries of one request KESTRELSYNC_RETRIES may ask (unset:
/// kDefaultRetries).
inline constexpr int kMaxRetries = 5;

struct Operations {
  /// A run with a failed push exits with kPushFailedExitStatus.
  bool strict_exit = false;
  /// The Prometheus text file written at the end of every run; "" for none.
  std::string metrics_file;
  /// A fatal failure is posted to the webhook before the process ends.
  bool notify_failure = false;
  /// Retries of a request that may be repeated; 0: none.
  int retries = kDefaultRetries;
  /// The report's renewal window in days (and the metrics' expiry gauges);
  /// 0: none.
  int expiring_days = 0;
};

/// A switch: true for "1" or "true", false when unset or empty, std::nullopt
/// for any other text.
std::optional<bool> ParseSwitch(std::string_view text);

/// KESTRELSYNC_RETRIES: kDefaultRetries when empty, else a whole number from
/// 0 to kMaxRetries in decimal digits; std::nullopt for any other text.
std::optional<int> ParseRetries(std::string_view text);

/// Checks a metrics file path: absolute, naming a file in an existing folder.
/// Returns the reason it cannot serve otherwise.
Status CheckMetricsPath(std::string_view path);

/// TEAMS_REPORT_EXPIRING_DAYS: 0 when unset or empty, else a whole number
/// from 1 to kMaxExpiringDays in decimal digits. Returns it, or the start-up
/// error naming the setting.
Result<int> ReadExpiringDays();

/// Reads the settings above. Returns them, or the start-up error naming the
/// setting whose value is wrong.
Result<Operations> ReadOperations();

}  // namespace kestrelsync::app
