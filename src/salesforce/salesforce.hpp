// The firewall side of the CRM: the session and index of firewall records,
// and the create-or-update of one firewall's record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crm/record.hpp"
#include "crm/session.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::salesforce {

/// The CRM object that holds one record per firewall.
inline constexpr std::string_view kFirewallObject = "PaloAlto_Firewall__c";
/// The index query: every firewall record with its serial number.
inline constexpr std::string_view kIndexQuery =
    "SELECT Name, Id, Numero_de_serie__c, Compte__c FROM PaloAlto_Firewall__c";
/// The account every newly created firewall record is filed under.
inline constexpr std::string_view kFirewallAccountId = "0012p00002MLt0VAAT";

/// The CRM as the run sees it: the open session and the index from serial
/// number to record Id, both made once at start-up.
struct Crm {
  crm::CrmSession sfClient;
  /// Records without a serial never enter it: no firewall may match one.
  std::unordered_map<std::string, std::string> mapSerialToID;
  /// The serials of the index, each once, in the order the query gave them;
  /// "" stands, at the place of the first, for the records without a serial.
  std::vector<std::string> indexOrder{};
  /// The Id of the last record without a serial ("" when none), for the
  /// warning that names the records no firewall matches.
  std::string idWithoutSerial{};
  /// The account a newly created firewall record is filed under.
  std::string accountId{kFirewallAccountId};
};

/// How many serial numbers held by more than one record a warning names.
inline constexpr size_t kDuplicateSerialsShown = 20;

/// Serial numbers that more than one CRM record holds: their number, and the
/// first `kDuplicateSerialsShown` of them with the Ids of their records, in
/// the order of the index.
struct DuplicateSerials {
  size_t count = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> first;
};

/// The warning that names them: "2 serial numbers are held by more than one
/// CRM record: 'S1' (Id1, Id2), 'S2' (Id3, Id4)", with ", ... and N more"
/// when only the first ones are named.
std::string DuplicateSerialsMessage(const DuplicateSerials& duplicates);

/// Opens the session and reads the whole index of firewall records (every
/// batch of the answer); serial numbers that several records hold are named
/// in one warning. Ends the process (fatal) when the login or the index query
/// fails.
Crm LoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                             std::string_view APIVersion, std::string_view User,
                             std::string_view Password, std::string_view SecurityToken);

/// The same with the OAuth 2.0 client credentials flow: the session is opened
/// with the client id and secret instead of a user's login. Ends the process
/// (fatal, naming the client id) when the login fails, also when `URL` is not
/// the org's own domain; and (fatal) when the index query fails.
Crm ClientLoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                                   std::string_view APIVersion, std::string_view ClientSecret);

/// The same with the OAuth 2.0 JWT bearer flow: the user's session is opened
/// with an assertion signed by the key in `KeyFile` (read here, once). Ends the
/// process (fatal, naming the user) when the key file cannot be used or the
/// login fails, after the client lines that say why; and (fatal) when the
/// index query fails.
Crm JwtLoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                                std::string_view APIVersion, std::string_view User,
                                const std::string& KeyFile);

/// Runs a SOQL query and returns the records of all its batches, in the order
/// of the answers. Ends the process (fatal) when any batch fails: a partial
/// index would have the run create duplicates.
std::vector<crm::CrmRecord> requestSF(crm::CrmSession& sfClient, std::string_view query);

struct PushResult {
  bool success = false;  // the CRM accepted the write
  bool created = false;  // the creation path was taken
};

/// The firewall's record as written to the CRM (without Id or account).
crm::CrmRecord FirewallRecord(const pano::Summary& summary, const pano::LicenseInfo& licence);

/// One firewall's write, decided before anything is sent.
struct PushPlan {
  crm::CrmRecord record;  // with its Id (update) or its account (creation)
  bool created = false;   // the creation path is taken
};

/// Decides the firewall's write: its record, with the Id the index holds for
/// the serial (an update) or the account `crm.accountId` (a creation).
/// Returns std::nullopt, logging it at error level, for a firewall without a
/// serial (naming its hostname and address) and for a licence whose serial
/// differs from the
/// summary's. Sends nothing.
std::optional<PushPlan> PlanPush(const Crm& crm, const pano::Summary& summary,
                                 const pano::LicenseInfo& licence);

/// Creates or updates the firewall's record: an update when the index knows
/// the serial, a creation otherwise. Refuses (success false, created false) a
/// licence whose serial differs from the summary's, logging it at error level.
PushResult PushToSalesforce(Crm& crm, const pano::Summary& summary,
                            const pano::LicenseInfo& licence);

}  // namespace kestrelsync::salesforce
