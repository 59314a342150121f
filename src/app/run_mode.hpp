// How the run writes to the CRM: for real or not at all (a dry run), and one
// firewall per request or many.
#pragma once

#include <string_view>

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

}  // namespace kestrelsync::app
