// The three stand-ins, as plain request-to-answer models that know nothing of
// the HTTP server carrying them: the management server, the CRM org and the
// chat webhook. Each answers as the real service does, keeps what it is sent,
// and knows how it answers when a fault is injected.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sandbox/fleet.hpp"
#include "sandbox/options.hpp"

namespace kestrelsync::sandbox {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // query and form fields, decoded
  std::map<std::string, std::string> headers;      // names in lower case
  std::string body;

  /// The header's value, "" when absent (name in any case).
  std::string Header(std::string_view name) const;
  /// The first value of a query or form field, "" when absent.
  std::string Param(std::string_view name) const;
};

struct Answer {
  Answer() = default;
  Answer(int status_code, std::string type, std::string text)
      : status(status_code), content_type(std::move(type)), body(std::move(text)) {}

  int status = 200;
  std::string content_type;
  std::string body;
  /// When set, the body is sent piece by piece instead (chunked): each call
  /// appends the next piece to `out` and returns false once it was the last.
  std::function<bool(std::string& out)> next_piece;
};

class StandIn {
 public:
  virtual ~StandIn() = default;
  /// "pano", "crm" or "webhook".
  virtual std::string service() const = 0;
  /// The endpoint a request addresses ("crm.create"); "<service>.other" when
  /// it names none the stand-in knows.
  virtual std::string Endpoint(const Request& request) const = 0;
  /// The answer to a request, as the real service gives it.
  virtual Answer Handle(const Request& request, const std::string& endpoint) = 0;
  /// The answer for an injected fault of the kinds refuse, status, malformed
  /// and encoding.
  virtual Answer Faulty(const std::string& endpoint, const Fault& fault) const = 0;
  /// What it holds, written as the members of a JSON object ("key":value,...).
  virtual void AppendState(std::string& out) const = 0;
};

/// The management server's XML API: key generation, the device list and the
/// batch licence list of the generated fleet.
class ManagementServer : public StandIn {
 public:
  ManagementServer(const Fleet& fleet, const Credentials& credentials);
  std::string service() const override { return "pano"; }
  std::string Endpoint(const Request& request) const override;
  Answer Handle(const Request& request, const std::string& endpoint) override;
  Answer Faulty(const std::string& endpoint, const Fault& fault) const override;
  void AppendState(std::string& out) const override;

 private:
  const Fleet& fleet_;
  Credentials credentials_;
};

/// A CRM org holding the custom object PaloAlto_Firewall__c: partner SOAP
/// login, OAuth 2.0 client credentials token, SOQL queries with paging,
/// record creation and update over REST.
class CrmOrg : public StandIn {
 public:
  CrmOrg(const Fleet& fleet, const Credentials& credentials, int known, int page_size);
  /// The scheme, host and port the org answers on (named in the login answer).
  void set_instance_url(std::string url) { instance_url_ = std::move(url); }
  /// Adds records whose firewall the management server no longer lists:
  /// `with_serial` of them with serials outside the fleet, `without_serial`
  /// with no serial at all.
  void SeedStaleRecords(int with_serial, int without_serial);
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
};

/// A chat webhook: the connector kind (answers 200 "1") and the workflow kind
/// (answers 202), each on its own path; keeps every report it receives.
class Webhook : public StandIn {
 public:
  Webhook(const Credentials& credentials, uint64_t seed);
  std::string service() const override { return "webhook"; }
  std::string Endpoint(const Request& request) const override;
  Answer Handle(const Request& request, const std::string& endpoint) override;
  Answer Faulty(const std::string& endpoint, const Fault& fault) const override;
  void AppendState(std::string& out) const override;

  /// The path (and query) of the URL of each kind.
  std::string ConnectorPath() const;
  std::string WorkflowPathAndQuery() const;

 private:
  struct Report {
    std::string kind;
    int status;
    std::string content_type;
    std::string body;
  };
  Credentials credentials_;
  std::string connector_path_;
  std::string workflow_path_;
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

}  // namespace kestrelsync::sandbox
