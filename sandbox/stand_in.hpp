// What the three stand-ins share: a request, an answer and the interface of a
// plain request-to-answer model that knows nothing of the HTTP server carrying
// it. Each stand-in (management_server, crm_org, webhook) answers as the real
// service does, keeps what it is sent, and knows how it answers when a fault
// is injected.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  /// Headers of the answer's own ("Retry-After", "1").
  std::vector<std::pair<std::string, std::string>> headers{};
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
/// The text in lower case (ASCII).
std::string Lower(std::string_view text);

/// Appends one JSON object member, "key":"text" or "key":number, preceded by
/// a comma unless it is the first.
void Member(std::string& out, std::string_view key, std::string_view text, bool first = false);
void Member(std::string& out, std::string_view key, long long number, bool first = false);
/// Appends text members in their order, the first without a comma before it.
void TextMembers(std::string& out,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace kestrelsync::sandbox
