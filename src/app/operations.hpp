// Settings for the people who run the job: what the exit status says, where
// the metrics go, whether a failure is told to the chat, how often a request
// is tried.
#pragma once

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
inline constexpr std::string_view kInstanceSetting = "KESTRELSYNC_INSTANCE";
/// The longest instance name: a systemd template's instance, a city, a site.
inline constexpr size_t kMaxInstanceNameBytes = 64;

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
  /// The name of this instance of the job, "" for none: a label of every
  /// metric, and part of the name the report and the failure alert give.
  std::string instance;
};

/// Checks a metrics file path: absolute, naming a file in an existing folder.
/// Returns the reason it cannot serve otherwise.
Status CheckMetricsPath(std::string_view path);

/// An instance's name: 1 to kMaxInstanceNameBytes letters, digits, ".", "-"
/// and "_". Returns it, or the fatal start-up message.
Result<std::string> ParseInstanceName(std::string_view text);

}  // namespace kestrelsync::app
