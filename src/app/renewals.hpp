// TEAMS_REPORT_EXPIRING_DAYS: the firewalls whose support or a licence
// expires soon, for the report and the metrics file.
#pragma once

#include <cstdint>

#include "notifs/report.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::app {

/// The day of a point in time, in days since the epoch (UTC).
int64_t DayOf(const TimePoint& t);

/// The renewals of the fleet on day `today` (days since the epoch, UTC): the
/// firewalls with a support or licence expiry from `today` to `today + days`
/// included, soonest first (then by host name and serial), each with what
/// expires on its soonest such day; and the firewalls with one already
/// expired (before `today`, or marked expired by the server). A firewall may
/// count in both. Licences without a date count in neither.
notifs::Renewals FindRenewals(const pano::DeviceTable& summaries,
                              const pano::LicenseTable& licences, int days, int64_t today);

}  // namespace kestrelsync::app
