/*
 * Reduces each device's licences to at most one row, its soonest expiry day inside the window, and
 * counts apart the devices with something already expired. The rows are then ordered and only the
 * head of that order goes into the result, so the counts can exceed the list. Days are whole
 * numbers since the epoch, which keeps the window checks plain integer comparisons.
 */
#include "app/renewals.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"

namespace kestrelsync::app {
namespace {

std::string DayText(int64_t day) {
  const CivilDate date = CivilFromDays(day);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

}  // namespace

// Plain division rounds towards zero and would put second -1 on day 0. Adding 86399 first gives
// -(86400 / 86400) = -1, and second -86401 gives -2.
int64_t DayOf(const TimePoint& t) {
  // Floor division: a day before 1970 stays before.
  return t.unix_seconds >= 0 ? t.unix_seconds / 86400 : -((-t.unix_seconds + 86399) / 86400);
}

notifs::Renewals FindRenewals(const pano::DeviceTable& summaries,
                              const pano::LicenseTable& licences, int days, int64_t today) {
  notifs::Renewals renewals;
  renewals.days = days;
  struct Row {
    int64_t day;
    notifs::Expiry expiry;
  };
  std::vector<Row> rows;
  for (const auto& [serial, licence] : licences) {
    std::optional<int64_t> soonest;
    std::string what;
    bool expired = false;
    for (const pano::LicenseDetail& detail : licence.Details) {
      if (detail.ExpiryDate.IsNoDate()) continue;
      const int64_t day = DayOf(detail.ExpiryDate);
      // Comes before the window check, so a detail marked expired counts even when its date lies
      // far ahead, and it can't become the soonest day.
      if (detail.Expired || day < today) {
        expired = true;
        continue;
      }
      if (day > today + days) continue;
      const std::string name =
          detail.Type == "SUP" ? "support " + std::string(detail.Name) : std::string(detail.Name);
      // A strictly sooner day discards the names gathered so far; an equal day adds to them.
      if (!soonest || day < *soonest) {
        soonest = day;
        what = name;
      } else if (day == *soonest) {
        what += ", " + name;
      }
    }
    if (expired) ++renewals.expired;
    if (!soonest) continue;
    ++renewals.expiring;
    auto summary = summaries.find(serial);
    rows.push_back({*soonest,
                    {.hostname = std::string(summary != summaries.end() ? summary->second.Hostname
                                                                        : licence.DeviceName),
                     .serial = std::string(serial),
                     .what = std::move(what),
                     .date = DayText(*soonest)}});
  }
  const size_t shown = std::min(rows.size(), notifs::kRenewalsShown);
  // Only the shown head needs sorting; the serial as last key settles equal days and host names.
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                    [](const Row& a, const Row& b) {
                      if (a.day != b.day) return a.day < b.day;
                      if (a.expiry.hostname != b.expiry.hostname) {
                        return a.expiry.hostname < b.expiry.hostname;
                      }
                      return a.expiry.serial < b.expiry.serial;
                    });
  for (size_t i = 0; i < shown; ++i) renewals.first.push_back(std::move(rows[i].expiry));
  return renewals;
}

}  // namespace kestrelsync::app
