// The CRM org stand-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sandbox/stand_in.hpp"

namespace kestrelsync::sandbox {

/// A CRM org holding the custom object PaloAlto_Firewall__c: partner SOAP
/// login, OAuth 2.0 client credentials token, SOQL queries with paging,
/// record creation and update over REST.
class CrmOrg : public StandIn {
 public:
  CrmOrg(const Fleet& fleet, const Credentials& credentials, int known, int page_size);
  /// The scheme, host and port the org answers on (named in the login answer).
  void set_instance_url(std::string url) { instance_url_ = std::move(url); }
  /// The connected app's certificate for the JWT bearer flow: the private key
  /// whose public half checks the assertions' signatures ("" refuses them).
  void set_jwt_key(std::string key_pem) { jwt_key_pem_ = std::move(key_pem); }
  /// The audience the JWT assertions must name ("": the instance URL).
  void set_jwt_audience(std::string audience) { jwt_audience_ = std::move(audience); }
  /// A session expires after serving this many requests (0: never): every
  /// later request with it is refused as expired until a login succeeds.
  void set_session_requests(int count) { session_requests_ = count; }
  /// Adds records whose firewall the management server no longer lists:
  /// `with_serial` of them with serials outside the fleet, `without_serial`
  /// with no serial at all.
  void SeedStaleRecords(int with_serial, int without_serial);
  /// Gives each of the first `count` records a second one with the same
  /// fields (a new Id), as an earlier double run would have left.
  void SeedDuplicateRecords(int count);
  /// Gives the records of the known firewalls what a run would write now
  /// (the current software version, licences and dates) instead of an
  /// earlier run's values: a run that writes only what changed writes none.
  void MakeKnownCurrent(const Fleet& fleet, int known);
  /// The org refuses every write of a record with one of these serials, as a
  /// validation rule would, alone or within a collection.
  void RefuseWrites(std::set<std::string> serials) { refused_serials_ = std::move(serials); }

  std::string service() const override { return "crm"; }
  std::string Endpoint(const Request& request) const override;
  Answer Handle(const Request& request, const std::string& endpoint) override;
  Answer Faulty(const std::string& endpoint, const Fault& fault) const override;
  void AppendState(std::string& out) const override;

  /// One stored field value: null, a boolean or a text.
  struct Value {
    enum Kind { kNull, kBool, kText } kind = kNull;
    bool flag = false;
    std::string text;
  };
  struct Record {
    std::string id;
    std::string name;
    std::map<std::string, Value> fields;  // the writable fields
    std::vector<std::string> history;     // "seeded", "created", "updated", in order
  };

 private:
  struct Cursor {
    std::vector<size_t> rows;         // record positions, as the query found them
    std::vector<std::string> fields;  // selected, as the schema spells them
    std::string version;              // "54.0"
  };

  Answer Login(const Request& request, const std::string& version);
  Answer Token(const Request& request) const;
  /// The JWT bearer grant: the assertion's signature, issuer, subject,
  /// audience (the org's own origin, or the one set) and expiry checked.
  Answer JwtToken(const std::string& assertion) const;
  /// A token answer issuing the session id as access token; `issued_at` in
  /// milliseconds since the epoch, as the org writes it.
  std::string TokenAnswer(const std::string& issued_at) const;
  Answer Query(const std::string& soql, const std::string& version);
  Answer QueryMore(const std::string& locator, const std::string& version);
  Answer Create(const std::string& body);
  Answer Update(const std::string& id, const std::string& body);
  /// The sObject Collections call: many creations (POST) or updates (PATCH),
  /// one result per record.
  Answer Collection(const std::string& body, bool creating);
  /// The validation rule's error list when the record being written holds a
  /// refused serial (the written fields', else the stored record's), else "".
  std::string Refusal(const std::map<std::string, Value>& fields, const Record* stored) const;
  Answer Page(const std::string& locator, size_t offset);
  /// Gives a new record its Id and Name.
  void Number(Record& record);
  /// Reads a create or update body into fields; "" or the error answer's body.
  std::string ReadFields(const std::string& body, bool creating,
                         std::map<std::string, Value>* fields) const;
  /// The record an Id names (15 or 18 characters), or nullptr. Needs mutex_.
  Record* Find(const std::string& id);

  Credentials credentials_;
  int page_size_;
  std::string instance_url_;
  std::string jwt_key_pem_;
  std::string jwt_audience_;
  uint64_t seed_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::unordered_map<std::string, size_t> by_id_;
  std::map<std::string, Cursor> cursors_;
  int next_number_ = 1;
  int cursor_count_ = 0;
  int created_ = 0;
  int updated_ = 0;
  std::set<std::string> refused_serials_;
  int session_requests_ = 0;
  std::atomic<int> session_served_{0};  // requests served since the last login
};

}  // namespace kestrelsync::sandbox
