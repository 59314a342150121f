#include "salesforce/salesforce.hpp"

namespace kestrelsync::salesforce {
// Placeholder until the CRM client lands.
Crm LoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID, std::string_view APIVersion,
                             std::string_view, std::string_view, std::string_view) {
  return Crm{crm::CrmSession(std::string(URL), std::string(ClientID), std::string(APIVersion)), {}};
}
PushResult PushToSalesforce(Crm&, const pano::Summary&, const pano::LicenseInfo&) { return {}; }
}  // namespace kestrelsync::salesforce
