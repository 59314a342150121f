// The run's metrics as a Prometheus text file, for node_exporter's textfile
// collector: written whole under a temporary name, then renamed over the old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::app {

/// The most of a previous metrics file that is read for its last success
/// time; a file that grew beyond it is not ours to trust.
inline constexpr size_t kMaxMetricsFileBytes = size_t{64} * 1024;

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
};

/// The file's text. `last_success` is the end time of this run when it
/// succeeded, else the one carried over (none: the metric is left out).
std::string MetricsText(const RunMetrics& metrics, std::optional<double> last_success,
                        std::string_view version);

/// The last success time a previous file holds; std::nullopt when it holds
/// none that reads.
std::optional<double> LastSuccessOf(std::string_view previous);

/// Writes the file at `path`: carries over the last success time from the
/// file there when this run failed, writes a temporary file in the same
/// folder, then renames it over `path`. Returns the reason on failure (the
/// temporary file is then removed).
Status WriteMetricsFile(const std::string& path, const RunMetrics& metrics,
                        std::string_view version);

}  // namespace kestrelsync::app
