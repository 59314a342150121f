/*
 * Logs in to the CRM, reads its firewall records into an index from serial number to record Id,
 * and writes single firewalls against that index. The three login functions differ in how they
 * open the session and share the rest: SessionFor before, ReadIndex after. PlanPush looks the
 * serial up to choose between update and creation, and PushToSalesforce carries the plan out
 * unless the stored record already matches. The index must therefore be complete before the first
 * plan: a record missed there would be created a second time.
 */
#include "salesforce/salesforce.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clock.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "salesforce/record_fields.hpp"
#include "salesforce/unchanged.hpp"

namespace kestrelsync::salesforce {
namespace {

// "requete" without its accent: the line as operators' log filters know it.
std::string QueryFailure(std::string_view error, std::string_view query) {
  return fmt::format("Erreur '{}' pendant la requete : {}", log::Shown(error), query);
}

std::string LoginFailure(std::string_view who) {
  return fmt::format("Erreur à l'authentification pour '{}'", who);
}

// Fills the session's index from one query. When several records hold a serial, the last one read
// wins and a single warning names the duplicates; this is not an error. A failed query is returned
// before the index is touched.
Status ReadIndex(Crm& crm) {
  Result<std::vector<crm::CrmRecord>> records =
      requestSF(crm.sfClient, crm.skip_unchanged ? kIndexQueryWithFields : kIndexQuery);
  if (!records.ok()) return Fail(std::move(records).error());
  // Every Id of each serial that several records hold, to tell them.
  std::unordered_map<std::string, std::vector<std::string>> ids;
  bool without_serial = false;
  for (crm::CrmRecord& record : *records) {
    const std::string* serial = record.Text("Numero_de_serie__c");
    std::string id = crm::RecordId(record);
    // A record without a serial (typed by hand) is no firewall's: matching it
    // to a firewall without one would overwrite it.
    if (serial == nullptr || serial->empty()) {
      // An empty string marks the place of such records in index_order, once however many there
      // are. It is never a key of ids, so the duplicate count below passes over it.
      if (!without_serial) crm.index_order.emplace_back();
      without_serial = true;
      crm.id_without_serial = std::move(id);
      continue;
    }
    // The Id is passed as a copy, as both the duplicate branch and the map need it. For records A,
    // B and C with one serial, the map goes from A to B to C, while ids collects A, B, C.
    auto [known, added] = crm.mapSerialToID.try_emplace(*serial, id);
    if (added) {
      crm.index_order.push_back(*serial);
    } else {
      std::vector<std::string>& held = ids[*serial];
      // At the second record the first Id is known only to the map, so it is moved over before
      // being replaced. From the third on, the map's Id is already in the list.
      if (held.empty()) held.push_back(std::move(known->second));
      held.push_back(id);
      known->second = std::move(id);
    }
    if (crm.skip_unchanged) {
      // The fields of the record the index names for the serial (the last).
      std::string key = *serial;
      // Overwrites on a duplicate, in step with mapSerialToID. The key is copied beforehand
      // because serial was obtained from the record whose fields are moved here.
      crm.stored_fields.insert_or_assign(std::move(key), std::move(record.fields));
    }
  }
  DuplicateSerials duplicates;
  // Walks index_order rather than ids, whose hash order is unspecified, so the warning names
  // serials in the order the CRM returned them.
  for (const std::string& serial : crm.index_order) {
    auto it = ids.find(serial);
    if (it == ids.end()) continue;
    ++duplicates.count;
    // Serials past the shown limit are still counted, just not named.
    if (duplicates.first.size() < kDuplicateSerialsShown) {
      duplicates.first.emplace_back(serial, std::move(it->second));
    }
  }
  if (duplicates.count > 0) log::Warn(DuplicateSerialsMessage(duplicates));
  // From here on, a session that expires is renewed once: the org's session
  // timeout may be shorter than a long run.
  crm.sfClient.AllowOneRenewal();
  return Ok();
}

Crm SessionFor(std::string_view url, std::string_view client_id, std::string_view api_version,
               HttpOptions http_options, bool skip_unchanged) {
  Crm crm{.sfClient = crm::CrmSession(std::string(url), std::string(client_id),
                                      std::string(api_version), http_options),
          .mapSerialToID = {}};
  crm.skip_unchanged = skip_unchanged;
  return crm;
}

}  // namespace

// Each named serial is followed by its Ids, as in 'S1' (A, B). The count can exceed the number of
// named serials, so it is passed on separately.
std::string DuplicateSerialsMessage(const DuplicateSerials& duplicates) {
  std::vector<std::string> named;
  for (const auto& [serial, ids] : duplicates.first) {
    named.push_back(fmt::format("'{}' ({})", serial, fmt::join(ids, ", ")));
  }
  return text::FirstOfMany(
      duplicates.count == 1
          ? std::string("1 serial number is held by more than one CRM record: ")
          : fmt::format("{} serial numbers are held by more than one CRM record: ",
                        duplicates.count),
      named, duplicates.count);
}

// Runs a query and follows its batches until one is marked done. The result is all or nothing: a
// failure in a later batch discards the records already gathered.
Result<std::vector<crm::CrmRecord>> requestSF(crm::CrmSession& sfClient, std::string_view query) {
  // The index never uses a record's attributes (its type and URL): they are
  // left out as the answer is read.
  crm::CrmResult<crm::QueryPage> page = sfClient.RunQuery(query, crm::RecordAttributes::kLeftOut);
  if (!page.ok()) return Fail(QueryFailure(page.error().text, query));
  std::vector<crm::CrmRecord> records = std::move(page->records);

  // The CRM hands out a large answer in batches; every one of them is needed.
  // An answer is never trusted to end: the batches stop at a bound, and once
  // they hold more records than the first one announced.
  const std::optional<int64_t> total = page->total_size;
  // Sees page and records by reference, so each call judges the newest batch along with all
  // records so far.
  auto CheckBounds = [&](size_t pages) -> Status {
    if (records.size() > limits::kMaxQueryRecords) {
      return Fail(QueryFailure(fmt::format("query answer holds more than {} records, the limit",
                                           limits::kMaxQueryRecords),
                               query));
    }
    // With a total of 3 and batches of 2, the second batch brings 4 records and is refused. A
    // negative total is ignored, which also keeps the cast to unsigned meaningful.
    if (total && *total >= 0 && records.size() > static_cast<uint64_t>(*total)) {
      return Fail(QueryFailure(
          fmt::format("query answer holds more records than its totalSize of {}", *total), query));
    }
    // A batch marked done passes even when it is the last one permitted.
    if (!page->done && pages >= limits::kMaxQueryPages) {
      return Fail(QueryFailure(fmt::format("query answer is not done after {} batches, the limit",
                                           limits::kMaxQueryPages),
                               query));
    }
    return Ok();
  };
  if (Status bounded = CheckBounds(1); !bounded.ok()) return Fail(std::move(bounded).error());
  // Batch addresses already followed. Each pass must add a new one, so an answer that points back
  // to an earlier batch ends in an error instead of a loop.
  std::set<std::string> fetched;
  while (!page->done) {
    if (page->next_records_url.empty()) {
      return Fail(QueryFailure("query answer is not done but names no next batch", query));
    }
    if (!fetched.insert(page->next_records_url).second) {
      return Fail(QueryFailure("query answer names a batch already read", query));
    }
    page = sfClient.QueryMore(page->next_records_url, crm::RecordAttributes::kLeftOut);
    if (!page.ok()) return Fail(QueryFailure(page.error().text, query));
    for (crm::CrmRecord& record : page->records) records.push_back(std::move(record));
    // Plus one for the first batch, which came from the query itself and has no entry in fetched.
    if (Status bounded = CheckBounds(fetched.size() + 1); !bounded.ok()) {
      return Fail(std::move(bounded).error());
    }
  }
  return records;
}

Result<Crm> LoginAndSearchSalesforce(std::string_view url, std::string_view client_id,
                                     std::string_view api_version, std::string_view user,
                                     std::string_view password, std::string_view security_token,
                                     HttpOptions http_options, bool skip_unchanged) {
  Crm crm = SessionFor(url, client_id, api_version, http_options, skip_unchanged);
  // The index is read only over an open session. The returned text names the user, not the
  // session's own error.
  if (!crm.sfClient.OpenSession(user, password, security_token).ok()) {
    return Fail(LoginFailure(user));
  }
  if (Status indexed = ReadIndex(crm); !indexed.ok()) return Fail(std::move(indexed).error());
  return crm;
}

Result<Crm> ClientLoginAndSearchSalesforce(std::string_view url, std::string_view client_id,
                                           std::string_view api_version,
                                           std::string_view client_secret, HttpOptions http_options,
                                           bool skip_unchanged) {
  Crm crm = SessionFor(url, client_id, api_version, http_options, skip_unchanged);
  // No user logs in: a refusal names the client instead.
  if (!crm.sfClient.OpenClientSession(client_secret).ok()) return Fail(LoginFailure(client_id));
  if (Status indexed = ReadIndex(crm); !indexed.ok()) return Fail(std::move(indexed).error());
  return crm;
}

Result<Crm> JwtLoginAndSearchSalesforce(std::string_view url, std::string_view client_id,
                                        std::string_view api_version, std::string_view user,
                                        const crm::SigningKey& key, HttpOptions http_options,
                                        std::string_view audience, bool skip_unchanged) {
  Crm crm = SessionFor(url, client_id, api_version, http_options, skip_unchanged);
  if (!crm.sfClient.OpenJwtSession(key, user, audience).ok()) return Fail(LoginFailure(user));
  if (Status indexed = ReadIndex(crm); !indexed.ok()) return Fail(std::move(indexed).error());
  return crm;
}

// Decides what a push would do without sending anything. The plan keeps pointers to the summary
// and the licence, so both must outlive it and stay in place. Refusals are logged here, and
// callers need not log them again.
Result<PushPlan> PlanPush(const Crm& crm, const pano::Summary& summary,
                          const pano::LicenseInfo& licence) {
  if (summary.Serial.empty()) {
    std::string refusal =
        fmt::format("firewall without a serial number not pushed: hostname '{}', address '{}'",
                    summary.Hostname, summary.IpAddress);
    log::Error(refusal);
    return Fail(std::move(refusal));
  }
  // Guards against writing one firewall's licences into another's record when the two inputs were
  // paired wrongly.
  if (licence.Serial != summary.Serial) {
    std::string refusal =
        "Pushing to salesforce aborted, trying to associate wrong serial asset summary and license "
        "usage";
    log::Error(refusal);
    return Fail(std::move(refusal));
  }
  PushPlan plan{
      .summary = &summary, .licence = &licence, .id = {}, .account = {}, .created = false};
  // The Id is taken as the index holds it, even if empty: being in the map is what makes this an
  // update.
  if (auto known = crm.mapSerialToID.find(summary.Serial); known != crm.mapSerialToID.end()) {
    plan.id = known->second;
    return plan;
  }
  // The account is set on creation only: an existing record keeps the account
  // someone may have moved it to.
  plan.account = crm.account_id;
  plan.created = true;
  return plan;
}

// Plans, compares, then sends at most one write. A refused plan or a failed request comes back as
// PushFailure; the index is not changed, so a new record's Id is not added to mapSerialToID.
Result<PushResult, PushFailure> PushToSalesforce(Crm& crm, const pano::Summary& summary,
                                                 const pano::LicenseInfo& licence) {
  Result<PushPlan> plan = PlanPush(crm, summary, licence);
  if (!plan.ok()) return Fail(PushFailure{.text = std::move(plan).error()});
  // Built once: compared with the record, then written.
  const FirewallFields fields(summary, licence, plan->account);
  // Comes before the body is built: an unchanged record costs neither the JSON nor a request.
  if (Unchanged(crm, *plan, fields)) return PushResult{.created = false, .unchanged = true};
  const bool created = plan->created;
  const std::string body = fields.Body();
  if (created) {
    crm::CrmResult<std::string> id = crm.sfClient.CreateRecord(kFirewallObject, body);
    if (!id.ok()) return Fail(PushFailure{.text = std::move(id).error().text});
  } else if (crm::CrmResult<void> updated =
                 crm.sfClient.UpdateRecord(kFirewallObject, plan->id, body);
             !updated.ok()) {
    return Fail(PushFailure{.text = std::move(updated).error().text});
  }
  return PushResult{.created = created};
}

}  // namespace kestrelsync::salesforce
