// The run's metrics as a Prometheus text file, for node_exporter's textfile
// collector: written whole under a temporary name, then renamed over the old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::app {

/// The CRM's API request usage as its last answer told it.
struct ApiUsage {
  int64_t used = 0;
  int64_t limit = 0;
};

struct RunMetrics {
  double end_time = 0;   // Unix seconds
  bool success = false;  // the run reached its end with exit status 0
  double duration = 0;   // seconds
  int64_t seen = 0;
  int64_t created = 0;
  int64_t updated = 0;
  int64_t failed = 0;
  std::optional<ApiUsage> api_usage;
  /// With TEAMS_REPORT_EXPIRING_DAYS: firewalls whose support or a licence
  /// expires within the window, and those where one has expired.
  std::optional<int64_t> expiring;
  std::optional<int64_t> expired;
  /// The instance's name (KESTRELSYNC_INSTANCE), a label of every sample;
  /// "" for none.
  std::string instance;
};

/// The label that carries the instance's name.
inline constexpr std::string_view kInstanceLabel = "instance_name";

/// The file's text. `last_success` is the end time of this run when it
/// succeeded, else the one carried over; none (a job that never succeeded)
/// is written as 0, so that an alert on its age fires.
std::string MetricsText(const RunMetrics& metrics, std::optional<double> last_success,
                        std::string_view version);

/// The last success time a previous file holds (with or without labels);
/// std::nullopt when it holds none that reads as a finite, non-negative
/// number.
std::optional<double> LastSuccessOf(std::string_view previous);

/// Writes the file at `path`: carries over the last success time from the
/// file there when this run failed (read only when it is a regular file, and
/// never waiting on one), writes a temporary file in the same
/// folder, then renames it over `path`. Returns the reason on failure (the
/// temporary file is then removed).
Status WriteMetricsFile(const std::string& path, const RunMetrics& metrics,
                        std::string_view version);

}  // namespace kestrelsync::app
