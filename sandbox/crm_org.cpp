/*
 * Plays a CRM org from memory: a request is first classed by method and path into an endpoint
 * name, and that name then selects either the real answer or a deliberately broken one. The same
 * name strings tie Endpoint, Handle and Faulty together, so a change to one must be made in all
 * three. Records sit in a vector in order of creation, with a map from id to position beside it;
 * the seeding methods append to both. Seeding the current values relies on the known firewalls
 * holding the first positions.
 */
#include "sandbox/crm_org.hpp"

#include <regex>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/xml.hpp"
#include "sandbox/crm_org_parts.hpp"

namespace kestrelsync::sandbox {
using namespace crm_org;

// Firewall n of the fleet lands at position n of records_, which MakeKnownCurrent later depends
// on. No lock is taken, as no other thread can hold the object before it is built.
CrmOrg::CrmOrg(const Fleet& fleet, const Credentials& credentials, int known, int page_size)
    : credentials_(credentials), page_size_(page_size), seed_(fleet.options().seed) {
  // The firewalls the org already knows, as an earlier synchronization left
  // them: an older software version and dates that the job must not clear.
  for (int n = 0; n < known; ++n) {
    const Firewall fw = fleet.Make(n);
    Record record;
    Number(record);
    record.fields["Compte__c"] = Text(std::string(kAccountId));
    record.fields["Numero_de_serie__c"] = Text(fw.serial);
    record.fields["Nom_dhote__c"] = Text(fw.hostname);
    record.fields["Adresse_IP__c"] = Text(fw.ip_address);
    record.fields["Modele__c"] = Text(fw.model);
    record.fields["Famille__c"] = Text(fw.family);
    record.fields["Version_logiciel__c"] = Text("10.1.9-h3");
    record.fields["Date_expiration_certificat__c"] = Text("2024-01-31T10:00:00.000+0000");
    record.fields["Derniere_expiration__c"] = Text("2024-06-30");
    record.fields["Prochaine_expiration__c"] = Text("2024-02-29");
    record.history.push_back("seeded");
    // The position is taken before push_back, while size() still equals the index the record is
    // about to get, and the id is read before the record is moved away.
    by_id_[record.id] = records_.size();
    records_.push_back(std::move(record));
  }
}

// Takes no lock itself: the seeding methods call it with mutex_ held, and locking a std::mutex
// twice on one thread is undefined. Both lines use the same next_number_, which is raised only at
// the end. If the seed gives 1000, the first record is built from 1001 and named FW-000001, the
// second from 1002 and named FW-000002, so ids differ within an org and repeat for the same seed.
void CrmOrg::Number(Record& record) {
  // Record ids count up from a point that depends on the seed; names are the
  // org's auto-number.
  const uint64_t n = Mix(seed_, 200) % 50000000 + static_cast<uint64_t>(next_number_);
  record.id = WithChecksum("a0X5g0000" + Base62(n, 6));
  record.name = fmt::format("FW-{:06}", next_number_++);
}

// The patterns must match the whole path, so a longer path does not pass for a shorter one. Both a
// new query and a request for its next page are named crm.query; Handle tells them apart by the
// last path segment. A known path with the wrong method ends up as crm.other.
std::string CrmOrg::Endpoint(const Request& request) const {
  static const std::regex kLogin(R"(/services/Soap/u/\d+\.\d+/?)");
  static const std::regex kQuery(R"(/services/data/v\d+\.\d+/query/?)");
  static const std::regex kQueryMore(R"(/services/data/v\d+\.\d+/query/[^/]+)");
  static const std::regex kSobjects(R"(/services/data/v\d+\.\d+/sobjects/PaloAlto_Firewall__c/?)");
  static const std::regex kRecord(
      R"(/services/data/v\d+\.\d+/sobjects/PaloAlto_Firewall__c/[^/]+)");
  const std::string& p = request.path;
  const std::string& m = request.method;
  if (m == "POST" && std::regex_match(p, kLogin)) return "crm.login";
  if (m == "POST" && (p == "/services/oauth2/token" || p == "/services/oauth2/token/")) {
    return "crm.token";
  }
  if (m == "GET" && (std::regex_match(p, kQuery) || std::regex_match(p, kQueryMore))) {
    return "crm.query";
  }
  if (m == "POST" && std::regex_match(p, kSobjects)) return "crm.create";
  if (m == "PATCH" && std::regex_match(p, kRecord)) return "crm.update";
  static const std::regex kCollection(R"(/services/data/v\d+\.\d+/composite/sobjects/?)");
  if (m == "POST" && std::regex_match(p, kCollection)) return "crm.collection.create";
  if (m == "PATCH" && std::regex_match(p, kCollection)) return "crm.collection.update";
  return "crm.other";
}

Answer CrmOrg::Handle(const Request& request, const std::string& endpoint) {
  static const std::regex kVersion(R"(/services/(?:Soap/u|data/v)(\d+\.\d+).*)");
  std::smatch match;
  // The token path carries no version, so it falls back to 54.0; for /services/data/v58.0/query
  // the captured group gives 58.0.
  const std::string version =
      std::regex_match(request.path, match, kVersion) ? match[1].str() : "54.0";
  // Logins are answered before the authorization check, since the caller has no session yet. Only
  // a successful one restarts the count of served requests; a refused login leaves an expired
  // session expired.
  if (endpoint == "crm.login" || endpoint == "crm.token") {
    Answer answer = endpoint == "crm.login" ? Login(request, version) : Token(request);
    if (answer.status == 200) session_served_ = 0;
    return answer;
  }

  std::string authorization = request.Header("Authorization");
  if (authorization != "Bearer " + credentials_.crm_session &&
      authorization != "OAuth " + credentials_.crm_session) {
    return InvalidSession();
  }
  // The count moves only when a limit is set, and only for requests that carried the right
  // session. With a limit of 2, the first two requests count 1 and 2 and pass; the third counts 3
  // and is refused, as is each one after it until a login resets the count.
  if (session_requests_ > 0 && ++session_served_ > session_requests_) return InvalidSession();
  // The last segment is the record id for an update and the locator for a further page. A new
  // query gives "query", or an empty text when the path ends in a slash.
  const std::string last = request.path.substr(request.path.find_last_of('/') + 1);
  if (endpoint == "crm.query") {
    if (last == "query" || last.empty()) return Query(request.Param("q"), version);
    return QueryMore(last, version);
  }
  if (endpoint == "crm.create") return Create(request.body);
  if (endpoint == "crm.update") return Update(last, request.body);
  if (endpoint == "crm.collection.create") return Collection(request.body, true);
  if (endpoint == "crm.collection.update") return Collection(request.body, false);
  return NotFound();
}
void CrmOrg::SeedStaleRecords(int with_serial, int without_serial) {
  std::lock_guard lock(mutex_);
  for (int n = 0; n < with_serial + without_serial; ++n) {
    Record record;
    Number(record);
    record.fields["Compte__c"] = Text(std::string(kAccountId));
    // The first with_serial rounds make records with a serial, the rest leave that field out
    // altogether. With seed 1 and n = 0 the sum is 7919 + 7654321 = 7662240, padded to the serial
    // 015007662240. The remainder keeps the number within eight digits, and since 48271 shares no
    // factor with 100000000, successive n give different serials.
    if (n < with_serial) {
      // The serials of a model the fleet does not have: a firewall long gone.
      record.fields["Numero_de_serie__c"] = Text(fmt::format(
          "0150{:08}", (static_cast<uint64_t>(n) * 48271 + seed_ * 7919 + 7654321) % 100000000));
      record.fields["Nom_dhote__c"] = Text("fw-retired-" + std::to_string(n + 1));
      record.fields["Modele__c"] = Text("PA-500");
    } else {
      record.fields["Nom_dhote__c"] = Text("fw-unknown-" + std::to_string(n - with_serial + 1));
    }
    record.history.push_back("seeded");
    by_id_[record.id] = records_.size();
    records_.push_back(std::move(record));
  }
}

// Record n is taken to be firewall n, so `known` must not exceed the count given to the
// constructor: the size check only prevents running past the end, and would let seeded stale
// records be overwritten. Fields not assigned here, such as the serial and host name, keep their
// values.
void CrmOrg::MakeKnownCurrent(const Fleet& fleet, int known) {
  std::lock_guard lock(mutex_);
  for (int n = 0; n < known && n < static_cast<int>(records_.size()); ++n) {
    const Firewall fw = fleet.Make(n);
    std::map<std::string, Value>& f = records_[static_cast<size_t>(n)].fields;
    auto flag = [](bool on) { return Value{Value::kBool, on, ""}; };
    f["Connecte__c"] = flag(fw.connected == "yes");
    f["Uptime__c"] = Text(fw.uptime);
    f["Version_logiciel__c"] = Text(fw.sw_version);
    f["Certificat_valide__c"] = flag(fw.cert_present == "Valid");
    if (fw.cert_present == "Valid") {
      // "2025/03/14 09:26:53 GMT" as the job writes it.
      const std::string& c = fw.cert_expiry;
      // The pieces are cut by fixed position, so the example becomes 2025-03-14T09:26:53Z. The
      // expiry must have at least 11 characters, or substr throws.
      f["Date_expiration_certificat__c"] = Text(c.substr(0, 4) + "-" + c.substr(5, 2) + "-" +
                                                c.substr(8, 2) + "T" + c.substr(11, 8) + "Z");
    }
    // The support licence is the first of type SUP; the others are listed by
    // state, and the nearest and farthest dates are theirs alone (a support
    // licence or one without a date never counts).
    bool support = false;
    std::string expired, valid, closest, farthest;
    for (const Licence& licence : fw.licences) {
      const std::string day = IsoDay(licence.expiry);
      if (licence.type == "SUP") {
        if (!support) {
          support = true;
          f["Type_de_support__c"] = Text(licence.name);
          f["Description_du_support__c"] = Text(licence.description);
          f["Expiration_du_support__c"] = Text(day);
          f["Support_expire__c"] = flag(!licence.warning.empty());
        }
        continue;
      }
      // A licence with a warning counts as expired. Names are joined by semicolons in the fleet's
      // order, so A and B give "A;B".
      std::string& list = licence.warning.empty() ? valid : expired;
      list += (list.empty() ? "" : ";") + licence.name;
      if (day.empty()) continue;
      // Text comparison orders the days correctly as long as they are written year first with
      // padded months and days: 2026-01-31 and 2025-06-30 leave 2025-06-30 as closest and
      // 2026-01-31 as farthest.
      if (closest.empty() || day < closest) closest = day;
      if (farthest.empty() || day > farthest) farthest = day;
    }
    f["Licences_expires__c"] = Text(expired);
    f["Licences_actives__c"] = Text(valid);
    f["Derniere_expiration__c"] = Text(farthest);
    f["Prochaine_expiration__c"] = Text(closest);
  }
}

// Copies go to the end, so the originals keep their positions. They take the fields as they stand
// at the call: made before MakeKnownCurrent, they keep the earlier run's values.
void CrmOrg::SeedDuplicateRecords(int count) {
  std::lock_guard lock(mutex_);
  for (int n = 0; n < count && n < static_cast<int>(records_.size()); ++n) {
    Record copy;
    Number(copy);
    copy.fields = records_[static_cast<size_t>(n)].fields;
    copy.history.push_back("seeded");
    by_id_[copy.id] = records_.size();
    records_.push_back(std::move(copy));
  }
}

// The pointer leads into records_, so it must not be kept across an addition, which may move the
// whole vector. That is also why by_id_ holds positions and not pointers.
CrmOrg::Record* CrmOrg::Find(const std::string& id) {
  if (!IsRecordId(id, "a0X")) return nullptr;
  // A 15-character id names the record as its 18-character form does.
  auto it = by_id_.find(id.size() == 15 ? WithChecksum(id) : id);
  return it == by_id_.end() ? nullptr : &records_[it->second];
}

// Picks the broken answer by endpoint first and fault kind second; within each branch, the last
// return serves whatever kind was not tested before. A "status" fault needs a number in its
// argument, since std::stoi throws without one.
Answer CrmOrg::Faulty(const std::string& endpoint, const Fault& fault) const {
  if (endpoint == "crm.token") {
    if (fault.kind == "refuse") return InvalidClient();
    if (fault.kind == "status") {
      return OAuthError(std::stoi(fault.arg), "unknown_error", "retry your request");
    }
    const std::string whole = TokenAnswer("1765843200000");
    if (fault.kind == "http-instance") {
      std::string plain = whole;
      const std::string https = "\"instance_url\":\"https://";
      if (size_t at = plain.find(https); at != std::string::npos) {
        plain.replace(at, https.size(), "\"instance_url\":\"http://");
      }
      return CrmJson(200, plain);
    }
    // Both carry the access token, as a broken real answer would: cut right
    // after it, or with a Latin-1 byte at its end.
    const std::string token_end = "\"" + credentials_.crm_session;
    // The search includes the opening quote, so the cut falls right after the token and before its
    // closing quote. In {"access_token":"tok"} the match is at 16 and the cut at 20, leaving
    // {"access_token":"tok. Without a match the body is cut in half.
    const size_t found = whole.find(token_end);
    const size_t cut = found == std::string::npos ? whole.size() / 2 : found + token_end.size();
    if (fault.kind == "malformed") return CrmJson(200, whole.substr(0, cut));
    // The closing quote follows the inserted byte, so the JSON structure stays whole and only the
    // UTF-8 is invalid: 0xE9 must be followed by continuation bytes.
    return CrmJson(200, whole.substr(0, cut) + "\xe9" + whole.substr(cut));
  }
  if (endpoint == "crm.login") {
    if (fault.kind == "refuse") return InvalidLogin();
    if (fault.kind == "status") {
      return SoapAnswer(std::stoi(fault.arg),
                        SoapFault("sf:SERVER_UNAVAILABLE",
                                  "SERVER_UNAVAILABLE: server temporarily unavailable", false));
    }
    const std::string start =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns=\"urn:partner.soap.sforce.com\"><soapenv:Body><loginResponse><result>"
        "<serverUrl>" +
        instance_url_ + "/services/Soap/u/54.0/00D5g000008KxQe</serverUrl><sessionId>";
    // Both carry the session id, as a broken real answer would.
    const std::string session = xml::Escape(credentials_.crm_session);
    if (fault.kind == "malformed") {
      return SoapAnswer(200, "<?xml version=\"1.0\"?>" + start + session + "</sessionId><user");
    }
    if (fault.kind == "http-instance") {
      // A whole, successful answer whose server URL leaves https.
      std::string plain = start;
      if (size_t at = plain.find("<serverUrl>https://"); at != std::string::npos) {
        // 19 is the length of the text searched for, 11 characters of tag and 8 of scheme; the
        // host after it stays as it was.
        plain.replace(at, 19, "<serverUrl>http://");
      }
      return SoapAnswer(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + plain + session +
                                 "</sessionId><userInfo><userName>" +
                                 xml::Escape(credentials_.crm_user) +
                                 "</userName></userInfo></result></loginResponse></soapenv:Body>"
                                 "</soapenv:Envelope>");
    }
    // Here the declaration and the bytes agree: 0xE9 is a valid letter in ISO-8859-1, though not
    // valid UTF-8 in this place. The g after the escape also ends it; a hexadecimal digit there
    // would be taken into the escape.
    return SoapAnswer(200, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + start + session +
                               "</sessionId><userInfo><userName>int\xe9gration</userName>"
                               "</userInfo></result></loginResponse></soapenv:Body>"
                               "</soapenv:Envelope>");
  }
  if (fault.kind == "refuse") return InvalidSession();
  if (fault.kind == "locked") {
    return CrmJson(400, CrmErrorList("UNABLE_TO_LOCK_ROW",
                                     "unable to obtain exclusive access to this record"));
  }
  // Each listed status gets an error code that suits it; others, such as 500, keep their number
  // and carry UNKNOWN_EXCEPTION.
  if (fault.kind == "status") {
    const int status = std::stoi(fault.arg);
    switch (status) {
      case 400:
        return CrmJson(status, CrmErrorList("INVALID_FIELD", "Bad value for a field"));
      case 401:
        return InvalidSession();
      case 403:
        return CrmJson(status,
                       CrmErrorList("REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded."));
      case 404:
        return NotFound();
      case 503:
        return CrmJson(status,
                       CrmErrorList("SERVER_UNAVAILABLE", "Server temporarily unavailable"));
      default:
        return CrmJson(status, CrmErrorList("UNKNOWN_EXCEPTION",
                                            "An unexpected error occurred. Please include this "
                                            "ErrorId if you contact support: 1234567890-12345"));
    }
  }
  // The remaining faults wear the status of a success, so the client gets past its status check
  // and meets the damage only in the body.
  const int ok_status = endpoint == "crm.create" ? 201 : 200;
  // rfind with position 0 can match only at the start, so this tests for the prefix and covers
  // both collection endpoints, whose answers are arrays.
  if (endpoint.rfind("crm.collection.", 0) == 0) {
    if (fault.kind == "malformed") return CrmJson(ok_status, R"([{"id":"a0X5g00000AbCdE","succ)");
    return CrmJson(ok_status, "[{\"id\":\"a0X5g00000AbCd\xe9\",\"errors\":[],\"success\":true}]");
  }
  if (fault.kind == "malformed") {
    if (endpoint == "crm.query")
      return CrmJson(ok_status, R"({"totalSize":3,"done":true,"records":[{"attributes":)");
    return CrmJson(ok_status, R"({"id":"a0X5g00000AbCdE","succ)");
  }
  // encoding: Latin-1 bytes where UTF-8 belongs.
  if (endpoint == "crm.query") {
    return CrmJson(ok_status,
                   "{\"totalSize\":1,\"done\":true,\"records\":[{\"attributes\":{\"type\":"
                   "\"PaloAlto_Firewall__c\"},\"Name\":\"Pare-feu \xe9t\xe9\",\"Id\":"
                   "\"a0X5g00000AbCdEAAA\",\"Numero_de_serie__c\":\"0212\xe9\","
                   "\"Compte__c\":null}]}");
  }
  return CrmJson(ok_status, "{\"id\":\"a0X5g00000AbCd\xe9\",\"errors\":[],\"success\":true}");
}

// Writes members without braces around them, so the caller must supply the enclosing object. The
// lock is held throughout, which keeps the counters and records of one snapshot consistent. Fields
// come out in name order, as the map sorts them.
void CrmOrg::AppendState(std::string& out) const {
  std::lock_guard lock(mutex_);
  Member(out, "created", created_, true);
  Member(out, "updated", updated_);
  out += ",\"records\":[";
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& record = records_[i];
    if (i > 0) out += ',';
    out += '{';
    Member(out, "Id", record.id, true);
    Member(out, "Name", record.name);
    out += ",\"history\":[";
    for (size_t h = 0; h < record.history.size(); ++h) {
      if (h > 0) out += ',';
      json::AppendString(out, record.history[h]);
    }
    out += "],\"fields\":{";
    bool first = true;
    for (const auto& [name, value] : record.fields) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, name);
      out += ':';
      AppendValue(out, value);
    }
    out += "}}";
  }
  out += ']';
}

}  // namespace kestrelsync::sandbox
