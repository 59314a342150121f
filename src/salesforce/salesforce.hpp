// The firewall side of the CRM: the session and index of firewall records,
// and the create-or-update of one firewall's record.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "crm/record.hpp"
#include "crm/session.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::salesforce {

/// The CRM object that holds one record per firewall.
inline constexpr std::string_view kFirewallObject = "PaloAlto_Firewall__c";
/// The index query: every firewall record with its serial number.
inline constexpr std::string_view kIndexQuery =
    "SELECT Name, Id, Numero_de_serie__c, Compte__c FROM PaloAlto_Firewall__c";
/// The index query that also reads every field the job writes, to leave
/// unwritten the records that already hold what it would write
/// (SALESFORCE_SKIP_UNCHANGED).
inline constexpr std::string_view kIndexQueryWithFields =
    "SELECT Name, Id, Numero_de_serie__c, Compte__c, Nom_dhote__c, Adresse_IP__c, Connecte__c, "
    "Uptime__c, Famille__c, Modele__c, Version_logiciel__c, Type_de_support__c, "
    "Expiration_du_support__c, Support_expire__c, Description_du_support__c, "
    "Licences_expires__c, Licences_actives__c, Certificat_valide__c, "
    "Date_expiration_certificat__c, Derniere_expiration__c, Prochaine_expiration__c "
    "FROM PaloAlto_Firewall__c";
/// The account every newly created firewall record is filed under.
inline constexpr std::string_view kFirewallAccountId = "0012p00002MLt0VAAT";

/// The CRM as the run sees it: the open session and the index from serial
/// number to record Id, both made once at start-up.
struct Crm {
  crm::CrmSession sfClient;
  /// Records without a serial never enter it: no firewall may match one.
  text::Map<std::string> mapSerialToID;
  /// The serials of the index, each once, in the order the query gave them;
  /// "" stands, at the place of the first, for the records without a serial.
  std::vector<std::string> index_order{};
  /// The Id of the last record without a serial ("" when none), for the
  /// warning that names the records no firewall matches.
  std::string id_without_serial{};
  /// The account a newly created firewall record is filed under.
  std::string account_id{kFirewallAccountId};
  /// The index was read with kIndexQueryWithFields: an update that would
  /// change nothing is not sent.
  bool skip_unchanged = false;
  /// With skip_unchanged: the fields of the record mapSerialToID names, by
  /// serial, as the CRM answered them (attributes left out).
  text::Map<json::Object> stored_fields{};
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
/// in one warning. With `skip_unchanged`, the index query is
/// kIndexQueryWithFields and the CRM keeps each record's fields. Returns the CRM, or the text the
/// run ends with when the login ("Erreur à l'authentification pour '<user>'") or the index query
/// (as requestSF) fails; the CRM's own lines are already written then.
Result<Crm> LoginAndSearchSalesforce(std::string_view url, std::string_view client_id,
                                     std::string_view api_version, std::string_view user,
                                     std::string_view password, std::string_view security_token,
                                     HttpOptions http_options = {}, bool skip_unchanged = false);

/// The same with the OAuth 2.0 client credentials flow: the session is opened
/// with the client id and secret instead of a user's login. The login's error
/// names the client id; it fails also when `url` is not the org's own domain.
Result<Crm> ClientLoginAndSearchSalesforce(std::string_view url, std::string_view client_id,
                                           std::string_view api_version,
                                           std::string_view client_secret,
                                           HttpOptions http_options = {},
                                           bool skip_unchanged = false);

/// The same with the OAuth 2.0 JWT bearer flow: the user's session is opened
/// with an assertion signed by `key` (read with the settings). The login's
/// error names the user. A non-empty `audience` is the assertion's audience
/// instead of the origin of `url`.
Result<Crm> JwtLoginAndSearchSalesforce(std::string_view url, std::string_view client_id,
                                        std::string_view api_version, std::string_view user,
                                        const crm::SigningKey& key, HttpOptions http_options = {},
                                        std::string_view audience = {},
                                        bool skip_unchanged = false);

/// Runs a SOQL query. Returns the records of all its batches, in the order of
/// the answers and without their attributes, or the text the run ends with
/// ("Erreur '<why>' pendant la requete : <query>") when any batch fails: a
/// partial index would have the run create duplicates.
Result<std::vector<crm::CrmRecord>> requestSF(crm::CrmSession& sfClient, std::string_view query);

/// How a firewall's write went through.
struct PushResult {
  bool created = false;    // the creation path was taken (else an update)
  bool unchanged = false;  // the record already held it all: nothing sent
};

/// Why a firewall's write did not go through.
struct PushFailure {
  std::string text;
};

/// One firewall's write, decided before anything is sent. It refers to the
/// firewall's summary and licence and to the CRM's index, which outlive it.
struct PushPlan {
  const pano::Summary* summary = nullptr;
  const pano::LicenseInfo* licence = nullptr;
  std::string_view id;       // the record's Id, as the index holds it (an update)
  std::string_view account;  // the account a creation files the record under
  bool created = false;      // the creation path is taken
};

/// Decides the firewall's write: an update of the record the index holds for
/// the serial, or a creation filed under the account `crm.account_id`.
/// Returns the plan, or the error (logged at error level) for a firewall
/// without a serial (naming its hostname and address) and for a licence whose
/// serial differs from the summary's. Sends nothing.
Result<PushPlan> PlanPush(const Crm& crm, const pano::Summary& summary,
                          const pano::LicenseInfo& licence);

/// Creates or updates the firewall's record: an update when the index knows
/// the serial, a creation otherwise; nothing when the update would change
/// nothing (Unchanged, with `crm.skip_unchanged`). Returns which it was, or the failure: the
/// CRM's (told on the client lines), or the refusal of a licence whose serial
/// differs from the summary's (logged at error level; no path taken).
Result<PushResult, PushFailure> PushToSalesforce(Crm& crm, const pano::Summary& summary,
                                                 const pano::LicenseInfo& licence);

}  // namespace kestrelsync::salesforce
