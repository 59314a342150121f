// How the run writes to the CRM: for real or not at all (a dry run), and one
// firewall per request or many.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::app {

inline constexpr std::string_view kDryRunSetting = "KESTRELSYNC_DRY_RUN";
inline constexpr std::string_view kBatchSizeSetting = "SALESFORCE_BATCH_SIZE";

struct RunMode {
  /// Nothing is written to the CRM and no report is posted; the run tells
  /// what it would write.
  bool dry_run = false;
  /// Firewalls per CRM write request: 1 (one request each) to 200.
  int batch_size = 1;
};

/// The dry-run setting: true for "1" or "true", false when unset or empty;
/// for any other text the error InvalidDryRunMessage gives.
Result<bool> ParseDryRun(std::string_view text);
std::string InvalidDryRunMessage(std::string_view text);

/// The batch-size setting: 1 when unset or empty, else a whole number from 1
/// to 200 written in decimal digits; for any other text the error
/// InvalidBatchSizeMessage gives.
Result<int> ParseBatchSize(std::string_view text);
std::string InvalidBatchSizeMessage(std::string_view text);

/// Reads both settings; ends the process (fatal) when one holds another
/// value. `dry_run_argument` (--dry-run) makes a dry run as the setting does.
/// A dry run is announced at the info level.
RunMode ReadRunMode(bool dry_run_argument = false);

}  // namespace kestrelsync::app
