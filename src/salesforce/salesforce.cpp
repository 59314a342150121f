#include "salesforce/salesforce.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clock.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"

namespace kestrelsync::salesforce {
namespace {

[[noreturn]] void failQuery(std::string_view error, std::string_view query) {
  log::Fatal(fmt::format("Erreur '{}' pendant la requete : {}", log::Shown(error), query));
}

[[noreturn]] void failLogin(std::string_view who) {
  log::Fatal(fmt::format("Erreur à l'authentification pour '{}'", who));
}

void readIndex(Crm& crm) {
  // Every Id of each serial, to tell the serials that several records hold.
  std::unordered_map<std::string, std::vector<std::string>> ids;
  bool without_serial = false;
  for (const crm::CrmRecord& record : requestSF(crm.sfClient, kIndexQuery)) {
    const std::string* serial = record.Text("Numero_de_serie__c");
    std::string id = crm::RecordId(record);
    // A record without a serial (typed by hand) is no firewall's: matching it
    // to a firewall without one would overwrite it.
    if (serial == nullptr || serial->empty()) {
      if (!without_serial) crm.indexOrder.emplace_back();
      without_serial = true;
      crm.idWithoutSerial = std::move(id);
      continue;
    }
    ids[*serial].push_back(id);
    if (crm.mapSerialToID.insert_or_assign(*serial, std::move(id)).second) {
      crm.indexOrder.push_back(*serial);
    }
  }
  DuplicateSerials duplicates;
  for (const std::string& serial : crm.indexOrder) {
    auto it = ids.find(serial);
    if (it == ids.end() || it->second.size() < 2) continue;
    ++duplicates.count;
    if (duplicates.first.size() < kDuplicateSerialsShown) {
      duplicates.first.emplace_back(serial, std::move(it->second));
    }
  }
  if (duplicates.count > 0) log::Warn(DuplicateSerialsMessage(duplicates));
}

}  // namespace

std::string DuplicateSerialsMessage(const DuplicateSerials& duplicates) {
  std::string message =
      duplicates.count == 1
          ? std::string("1 serial number is held by more than one CRM record: ")
          : fmt::format("{} serial numbers are held by more than one CRM record: ",
                        duplicates.count);
  for (size_t i = 0; i < duplicates.first.size(); ++i) {
    if (i > 0) message += ", ";
    message += fmt::format("'{}' ({})", duplicates.first[i].first,
                           fmt::join(duplicates.first[i].second, ", "));
  }
  if (duplicates.count > duplicates.first.size()) {
    message += fmt::format(", ... and {} more", duplicates.count - duplicates.first.size());
  }
  return message;
}

std::vector<crm::CrmRecord> requestSF(crm::CrmSession& sfClient, std::string_view query) {
  crm::QueryPage page = sfClient.RunQuery(query);
  if (page.error) failQuery(page.error->text, query);
  std::vector<crm::CrmRecord> records = std::move(page.records);

  // The CRM hands out a large answer in batches; every one of them is needed.
  // An answer is never trusted to end: the batches stop at a bound, and once
  // they hold more records than the first one announced.
  const std::optional<int64_t> total = page.total_size;
  auto checkBounds = [&](size_t pages) {
    if (records.size() > limits::kMaxQueryRecords) {
      failQuery(fmt::format("query answer holds more than {} records, the limit",
                            limits::kMaxQueryRecords),
                query);
    }
    if (total && *total >= 0 && records.size() > static_cast<uint64_t>(*total)) {
      failQuery(fmt::format("query answer holds more records than its totalSize of {}", *total),
                query);
    }
    if (!page.done && pages >= limits::kMaxQueryPages) {
      failQuery(fmt::format("query answer is not done after {} batches, the limit",
                            limits::kMaxQueryPages),
                query);
    }
  };
  checkBounds(1);
  std::set<std::string> fetched;
  while (!page.done) {
    if (page.next_records_url.empty()) {
      failQuery("query answer is not done but names no next batch", query);
    }
    if (!fetched.insert(page.next_records_url).second) {
      failQuery("query answer names a batch already read", query);
    }
    page = sfClient.QueryMore(page.next_records_url);
    if (page.error) failQuery(page.error->text, query);
    for (crm::CrmRecord& record : page.records) records.push_back(std::move(record));
    checkBounds(fetched.size() + 1);
  }
  return records;
}

Crm LoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                             std::string_view APIVersion, std::string_view User,
                             std::string_view Password, std::string_view SecurityToken) {
  Crm crm{
      .sfClient = crm::CrmSession(std::string(URL), std::string(ClientID), std::string(APIVersion)),
      .mapSerialToID = {}};
  if (crm.sfClient.OpenSession(User, Password, SecurityToken)) failLogin(User);
  readIndex(crm);
  return crm;
}

Crm ClientLoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                                   std::string_view APIVersion, std::string_view ClientSecret) {
  Crm crm{
      .sfClient = crm::CrmSession(std::string(URL), std::string(ClientID), std::string(APIVersion)),
      .mapSerialToID = {}};
  // No user logs in: a refusal names the client instead.
  if (crm.sfClient.OpenClientSession(ClientSecret)) failLogin(ClientID);
  readIndex(crm);
  return crm;
}

Crm JwtLoginAndSearchSalesforce(std::string_view URL, std::string_view ClientID,
                                std::string_view APIVersion, std::string_view User,
                                const std::string& KeyFile) {
  Result<crm::SigningKey> key = crm::SigningKey::FromPemFile(KeyFile);
  if (!key) {
    log::ClientLine(crm::kClientTag, {key.error()});
    failLogin(User);
  }
  Crm crm{
      .sfClient = crm::CrmSession(std::string(URL), std::string(ClientID), std::string(APIVersion)),
      .mapSerialToID = {}};
  if (crm.sfClient.OpenJwtSession(*key, User)) failLogin(User);
  readIndex(crm);
  return crm;
}

crm::CrmRecord FirewallRecord(const pano::Summary& summary, const pano::LicenseInfo& licence) {
  const pano::SupportDigest support = licence.ParseSupport();
  const pano::OthersDigest others = licence.ParseOthers();

  crm::CrmRecord record{.type = std::string(kFirewallObject), .fields = {}};
  record.Set("Numero_de_serie__c", summary.Serial);
  record.Set("Nom_dhote__c", summary.Hostname);
  record.Set("Adresse_IP__c", summary.IpAddress);
  record.Set("Connecte__c", summary.Connected);
  record.Set("Uptime__c", summary.Uptime);
  record.Set("Famille__c", summary.Family);
  record.Set("Modele__c", summary.Model);
  record.Set("Version_logiciel__c", summary.Versions.Sw);
  record.Set("Type_de_support__c", support.supportType);
  record.Set("Expiration_du_support__c", support.supportExpirationDate);
  record.Set("Support_expire__c", support.supportExpired);
  record.Set("Description_du_support__c", support.supportDescription);
  record.Set("Licences_expires__c", others.expiredList);
  record.Set("Licences_actives__c", others.validList);
  record.Set("Certificat_valide__c", summary.CertificateValid);
  // Values the firewall cannot tell this time are left out rather than sent
  // empty, so that what an earlier run stored is kept.
  if (!summary.CertificateExpiryDate.IsNoDate()) {
    record.Set("Date_expiration_certificat__c", FormatIsoZ(summary.CertificateExpiryDate));
  }
  if (!others.expirationFarest.empty())
    record.Set("Derniere_expiration__c", others.expirationFarest);
  if (!others.expirationClosest.empty()) {
    record.Set("Prochaine_expiration__c", others.expirationClosest);
  }
  return record;
}

std::optional<PushPlan> PlanPush(const Crm& crm, const pano::Summary& summary,
                                 const pano::LicenseInfo& licence) {
  if (summary.Serial.empty()) {
    log::Error(
        fmt::format("firewall without a serial number not pushed: hostname '{}', address '{}'",
                    summary.Hostname, summary.IpAddress));
    return std::nullopt;
  }
  if (licence.Serial != summary.Serial) {
    log::Error(
        "Pushing to salesforce aborted, trying to associate wrong serial asset summary and license "
        "usage");
    return std::nullopt;
  }
  PushPlan plan{.record = FirewallRecord(summary, licence), .created = false};
  if (auto known = crm.mapSerialToID.find(summary.Serial); known != crm.mapSerialToID.end()) {
    plan.record.Set("Id", known->second);
    return plan;
  }
  // The account is set on creation only: an existing record keeps the account
  // someone may have moved it to.
  plan.record.Set("Compte__c", crm.accountId);
  plan.created = true;
  return plan;
}

PushResult PushToSalesforce(Crm& crm, const pano::Summary& summary,
                            const pano::LicenseInfo& licence) {
  std::optional<PushPlan> plan = PlanPush(crm, summary, licence);
  if (!plan) return PushResult{.success = false, .created = false};
  if (!plan->created) {
    return PushResult{.success = crm.sfClient.UpdateRecord(std::move(plan->record)).has_value(),
                      .created = false};
  }
  return PushResult{.success = crm.sfClient.CreateRecord(std::move(plan->record)).has_value(),
                    .created = true};
}

}  // namespace kestrelsync::salesforce
