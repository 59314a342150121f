// The firewall side of the CRM: the session and index of firewall records,
// and the create-or-update of one firewall's record.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "crm/session.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::salesforce {

/// The CRM as the run sees it: the open session and the index from serial
/// number to record Id, both made once at start-up.
struct Crm {
  crm::CrmSession sfClient;
  std::unordered_map<std::string, std::string> mapSerialToID;
};

/// Opens the session and reads the whole index of firewall records. Ends the
/// process (fatal) when the login or the index query fails.
Crm LoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                             std::string_view APIVersion, std::string_view User,
                             std::string_view Password, std::string_view SecurityToken);

struct PushResult {
  bool success = false;  // the CRM accepted the write
  bool created = false;  // the creation path was taken
};

/// Creates or updates the firewall's record. Refuses (success false) a licence
/// whose serial differs from the summary's.
PushResult PushToSalesforce(Crm& crm, const pano::Summary& summary, const pano::LicenseInfo& licence);

}  // namespace kestrelsync::salesforce
