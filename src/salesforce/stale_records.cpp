#include "salesforce/stale_records.hpp"

#include <fmt/format.h>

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
        stale.first.emplace_back(serial, serial.empty() ? crm.id_without_serial : "");
      }
    }
  }
  return stale;
}

std::string StaleRecordsMessage(const StaleRecords& stale) {
  std::string message =
      stale.count == 1
          ? std::string("1 CRM record has no firewall on the management server: ")
          : fmt::format("{} CRM records have no firewall on the management server: ", stale.count);
  for (size_t i = 0; i < stale.first.size(); ++i) {
    if (i > 0) message += ", ";
    message += fmt::format("'{}' ({})", stale.first[i].first, stale.first[i].second);
  }
  if (stale.count > stale.first.size()) {
    message += fmt::format(", ... and {} more", stale.count - stale.first.size());
  }
  return message;
}

}  // namespace kestrelsync::salesforce
