// The CRM records whose firewall the management server no longer manages
// (decommissioned, replaced, renamed): the run tells of them, and leaves them
// as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pano/inventory.hpp"
#include "salesforce/salesforce.hpp"

namespace kestrelsync::salesforce {

/// How many firewalls of them a warning names.
inline constexpr size_t kStaleRecordsShown = 20;

struct StaleRecords {
  size_t count = 0;
  /// The first of them, (serial, record Id), in the index's order.
  std::vector<std::pair<std::string, std::string>> first;
};

/// The index's records whose serial is not in the device table, the empty
/// serial included: their number and the first `shown` of them.
StaleRecords FindStaleRecords(const Crm& crm, const pano::DeviceTable& devices,
                              size_t shown = kStaleRecordsShown);

/// The warning that names them: "2 CRM records have no firewall on the
/// management server: 'S1' (Id1), '' (Id2)", with ", ... and N more" when
/// only the first ones are named.
std::string StaleRecordsMessage(const StaleRecords& stale);

}  // namespace kestrelsync::salesforce
