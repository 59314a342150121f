/*
 * Walks the CRM's index for serials the device table lacks, counting every one but keeping only
 * the first `shown` with their Ids, and words the result as a warning that gives the full count.
 */
#include "salesforce/stale_records.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrelsync::salesforce {

StaleRecords FindStaleRecords(const Crm& crm, const pano::DeviceTable& devices, size_t shown) {
  StaleRecords stale;
  for (const std::string& serial : crm.index_order) {
    if (devices.contains(serial)) continue;
    ++stale.count;
    if (stale.first.size() < shown) {
      auto id = crm.mapSerialToID.find(serial);
      if (id != crm.mapSerialToID.end()) {
        stale.first.emplace_back(serial, id->second);
      } else {
        // The records without a serial share one "" entry, which mapSerialToID never holds, so
        // their Id comes from id_without_serial.
        stale.first.emplace_back(serial, serial.empty() ? crm.id_without_serial : "");
      }
    }
  }
  return stale;
}

std::string StaleRecordsMessage(const StaleRecords& stale) {
  std::vector<std::string> named;
  for (const auto& [serial, id] : stale.first)
    named.push_back(fmt::format("'{}' ({})", serial, id));
  return text::FirstOfMany(
      stale.count == 1
          ? std::string("1 CRM record has no firewall on the management server: ")
          : fmt::format("{} CRM records have no firewall on the management server: ", stale.count),
      named, stale.count);
}

}  // namespace kestrelsync::salesforce
