#include "crm/session.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/xml.hpp"
#include "crm/oauth.hpp"

namespace kestrelsync::crm {
namespace {

// A member that may be absent or null, or else must have the given type.
bool HasTypeOrAbsent(const nlohmann::json& object, const char* key,
                     bool (nlohmann::json::*is)() const noexcept) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || ((*it).*is)();
}

using ValueType = nlohmann::json::value_t;

// A member of the answer that is checked once the whole answer has parsed:
// the type of its last occurrence (a later one replaces an earlier one, as
// in a parsed object; an absent member reads as null), and its value when
// that is a scalar.
struct Member {
  ValueType type = ValueType::null;
  nlohmann::json scalar;

  void Set(ValueType of, nlohmann::json value) {
    type = of;
    scalar = std::move(value);
  }
  // Absent or null, or else of a type `is` accepts.
  bool TypeOrAbsent(bool (*is)(ValueType)) const { return type == ValueType::null || is(type); }
};

// Reads a query answer's events into its page: the records' fields as the
// job's own values, built as they are read.
class QueryPageReader final : public json::EventReader {
 public:
  explicit QueryPageReader(RecordAttributes attributes) : attributes_(attributes) {}

  QueryPage page;
  bool is_object = false;
  Member total_size, done, next_records_url, records;
  size_t record_count = 0;  // items of the last "records" list
  bool record_not_object = false;

  bool null() override { return Scalar(ValueType::null, nullptr); }
  bool boolean(bool value) override { return Scalar(ValueType::boolean, value); }
  bool number_integer(number_integer_t value) override {
    return Scalar(ValueType::number_integer, value);
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Scalar(ValueType::number_unsigned, value);
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return Scalar(ValueType::number_float, value);
  }
  bool string(string_t& value) override {
    if (frames_.empty()) return Scalar(ValueType::string, std::move(value));
    if (!Skipped()) Add(std::move(value));
    return true;
  }

  bool start_object(size_t /*elements*/) override { return Open(ValueType::object); }
  bool start_array(size_t /*elements*/) override { return Open(ValueType::array); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      member_ = MemberNamed(name);
    } else if (skip_depth_ != 0) {
      // inside a value left out
    } else if (frames_.size() == 1 && attributes_ == RecordAttributes::kLeftOut &&
               name == "attributes") {
      skip_next_ = true;
    } else if (!frames_.empty()) {
      frames_.back().key = std::move(name);
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  void Restart() override { *this = QueryPageReader(attributes_); }

 private:
  // An object or array being built inside a record (the record itself first).
  struct Frame {
    json::Value value;
    std::string key;  // the member whose value comes next, in an object
  };

  Member* MemberNamed(std::string_view name) {
    if (name == "totalSize") return &total_size;
    if (name == "done") return &done;
    if (name == "nextRecordsUrl") return &next_records_url;
    if (name == "records") return &records;
    return nullptr;
  }

  // The value read as the job keeps it: an integer beyond int64_t and a
  // fraction as their JSON text.
  static json::Value Kept(ValueType type, nlohmann::json& value) {
    switch (type) {
      case ValueType::boolean:
        return value.get<bool>();
      case ValueType::number_integer:
        return value.get<int64_t>();
      case ValueType::number_unsigned:
        if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return static_cast<int64_t>(value.get<uint64_t>());
        }
        return json::Raw{value.dump()};
      case ValueType::number_float:
        return json::Raw{value.dump()};
      case ValueType::string:
        return std::move(value.get_ref<std::string&>());
      default:
        return nullptr;
    }
  }

  // A value read whole, or the start of an object or array, at the current
  // depth: a member's value, an item of the records list, or a part of a
  // record.
  void Arrive(ValueType type, nlohmann::json* scalar) {
    if (depth_ == 0) {
      is_object = type == ValueType::object;
    } else if (depth_ == 1) {
      if (member_ == &records) {
        page.records.clear();
        record_count = 0;
        record_not_object = false;
      }
      if (member_ != nullptr) member_->Set(type, scalar != nullptr ? std::move(*scalar) : nullptr);
    } else if (depth_ == 2 && in_records_) {
      ++record_count;
      if (type != ValueType::object) record_not_object = true;
      // Past the limit, or once the answer is known to be refused, records
      // are counted, not kept.
      building_ = type == ValueType::object && !record_not_object &&
                  record_count <= limits::kMaxQueryRecords;
    }
  }

  bool Scalar(ValueType type, nlohmann::json value) {
    if (!frames_.empty()) {
      if (!Skipped()) Add(Kept(type, value));
      return true;
    }
    Arrive(type, &value);
    return true;
  }

  bool Open(ValueType type) {
    if (skip_next_ || skip_depth_ != 0) {
      skip_next_ = false;
      ++skip_depth_;
      ++depth_;
      return true;
    }
    if (frames_.empty()) Arrive(type, nullptr);
    if (depth_ == 1 && member_ == &records) in_records_ = type == ValueType::array;
    if (!frames_.empty() || (depth_ == 2 && in_records_ && building_)) {
      frames_.push_back(Frame{.value = type == ValueType::object ? json::Value(json::Object())
                                                                 : json::Value(json::Array()),
                              .key = {}});
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (skip_depth_ != 0) {
      --skip_depth_;
      return true;
    }
    if (depth_ == 1) in_records_ = false;
    if (frames_.empty()) return true;
    json::Value done_value = std::move(frames_.back().value);
    frames_.pop_back();
    if (!frames_.empty()) {
      Add(std::move(done_value));
    } else {
      CrmRecord record;
      record.fields = std::move(std::get<json::Object>(done_value.v));
      page.records.push_back(std::move(record));
    }
    return true;
  }

  // A value inside the record being built: a later member of the same name
  // replaces an earlier one, as in a parsed object.
  void Add(json::Value value) {
    Frame& into = frames_.back();
    if (auto* object = std::get_if<json::Object>(&into.value.v)) {
      object->insert_or_assign(std::move(into.key), std::move(value));
    } else {
      std::get<json::Array>(into.value.v).push_back(std::move(value));
    }
  }

  // Whether a scalar read inside a record is left out: a record's
  // "attributes", or any part of them. Ends the skip of a scalar.
  bool Skipped() {
    if (skip_depth_ != 0) return true;
    return std::exchange(skip_next_, false);
  }

  RecordAttributes attributes_;
  bool skip_next_ = false;    // the next value is a record's "attributes", left out
  size_t skip_depth_ = 0;     // the objects and arrays open inside a value left out
  size_t depth_ = 0;          // the objects and arrays open
  Member* member_ = nullptr;  // the top-level member being read, if one of ours
  bool in_records_ = false;   // inside the last "records" list
  bool building_ = false;     // the record being read is kept
  std::vector<Frame> frames_;
};

bool IsInteger(ValueType type) {
  return type == ValueType::number_integer || type == ValueType::number_unsigned;
}
bool IsBoolean(ValueType type) { return type == ValueType::boolean; }
bool IsString(ValueType type) { return type == ValueType::string; }
bool IsArray(ValueType type) { return type == ValueType::array; }

}  // namespace

// One batch of a query answer: {"totalSize":..,"done":..,"nextRecordsUrl":..,
// "records":[{..},..]}. A batch without "done" is taken as the last one. The
// records are built as the answer is read: no parsed tree is held beside
// them.
Result<QueryPage> DecodeQueryPage(std::string_view body, RecordAttributes attributes) {
  QueryPageReader reader(attributes);
  if (Status read = json::ReadEvents(body, reader); !read.ok()) {
    return Fail(std::move(read).error());
  }
  if (!reader.is_object) return Fail("query answer is not a JSON object");
  if (!reader.total_size.TypeOrAbsent(IsInteger)) {
    return Fail("query answer: totalSize is not an integer");
  }
  if (!reader.done.TypeOrAbsent(IsBoolean)) return Fail("query answer: done is not a boolean");
  if (!reader.next_records_url.TypeOrAbsent(IsString)) {
    return Fail("query answer: nextRecordsUrl is not a text");
  }
  if (!reader.records.TypeOrAbsent(IsArray)) return Fail("query answer: records is not a list");
  QueryPage& page = reader.page;
  if (IsInteger(reader.total_size.type)) {
    page.total_size = reader.total_size.scalar.get<int64_t>();
  }
  if (IsBoolean(reader.done.type)) page.done = reader.done.scalar.get<bool>();
  if (IsString(reader.next_records_url.type)) {
    page.next_records_url = reader.next_records_url.scalar.get<std::string>();
  }
  if (IsArray(reader.records.type)) {
    if (reader.record_count > limits::kMaxQueryRecords) {
      return Fail(fmt::format("query answer holds more than {} records, the limit",
                              limits::kMaxQueryRecords));
    }
    if (reader.record_not_object) return Fail("query answer: a record is not a JSON object");
  }
  return std::move(page);
}

namespace {

bool IsXmlNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// The name of the tag whose "<" (or "</") ends at `at` is sessionId, whatever
// its prefix; `end` is set past the name.
bool IsSessionIdTag(std::string_view body, size_t at, size_t* end) {
  size_t i = at;
  while (i < body.size() && IsXmlNameChar(body[i])) ++i;
  *end = i;
  std::string_view name = body.substr(at, i - at);
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  return name == "sessionId";
}

}  // namespace

std::string MaskSessionIds(std::string_view body) {
  // A hand-written scan, linear in the body: a regular expression over an
  // answer of megabytes recurses as deep as its longest match. Everything
  // between a sessionId start tag and its end tag is masked, so a session id
  // written with entities or in a CDATA section is masked too; one without an
  // end tag is masked to the end of the body.
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const size_t lt = body.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    size_t name_end = 0;
    if (!IsSessionIdTag(body, lt + 1, &name_end) ||
        (name_end < body.size() && body[name_end] != '>' && body[name_end] != '/' &&
         !std::isspace(static_cast<unsigned char>(body[name_end])))) {
      out.append(body.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    // The end of the start tag; quoted attribute values may hold a ">".
    size_t gt = name_end;
    char quote = 0;
    for (; gt < body.size(); ++gt) {
      if (quote != 0) {
        if (body[gt] == quote) quote = 0;
      } else if (body[gt] == '"' || body[gt] == '\'') {
        quote = body[gt];
      } else if (body[gt] == '>') {
        break;
      }
    }
    if (gt >= body.size()) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, gt + 1 - i));
    i = gt + 1;
    if (body[gt - 1] == '/') continue;  // <sessionId/>: nothing to mask
    out += "***";
    // The matching end tag, looking past CDATA sections, whose text may
    // hold anything.
    size_t at = i;
    for (;;) {
      at = body.find('<', at);
      if (at == std::string_view::npos) break;
      if (body.substr(at).starts_with("<![CDATA[")) {
        const size_t cdata_end = body.find("]]>", at);
        at = cdata_end == std::string_view::npos ? std::string_view::npos : cdata_end + 3;
        if (at == std::string_view::npos) break;
        continue;
      }
      size_t end = 0;
      if (at + 1 < body.size() && body[at + 1] == '/' && IsSessionIdTag(body, at + 2, &end)) break;
      ++at;
    }
    i = at == std::string_view::npos ? body.size() : at;
  }
  return out;
}

namespace {

// "scheme://host[:port]" of the server URL a login answer names.
std::string InstanceOf(std::string_view server_url) {
  Result<url::UrlParts> parts = url::Parse(server_url);
  return parts.ok() ? url::Origin(*parts) : "://";
}

}  // namespace

CrmSession::CrmSession(std::string base_url, std::string client_id, std::string api_version,
                       HttpOptions http_options)
    : base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      api_version_(std::move(api_version)),
      http_(http_options) {
  if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string LoginEnvelope(std::string_view client_id, std::string_view user_name,
                          std::string_view password, std::string_view security_token) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soapenv:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:urn=\"urn:partner.soap.sforce.com\">"
      "<soapenv:Header><urn:CallOptions><urn:client>{}</urn:client>"
      "<urn:defaultNamespace>sf</urn:defaultNamespace></urn:CallOptions></soapenv:Header>"
      "<soapenv:Body><urn:login><urn:username>{}</urn:username>"
      "<urn:password>{}{}</urn:password></urn:login></soapenv:Body>"
      "</soapenv:Envelope>",
      xml::Escape(client_id), xml::Escape(user_name), xml::Escape(password),
      xml::Escape(security_token));
}

Status CheckPasswordLoginUrl(std::string_view base_url) {
  if (url::HttpsOrigin(base_url).ok()) return Ok();
  return Fail("a password is only sent over https, not to " + url::MaskSecrets(base_url));
}

CrmStatus CrmSession::OpenSession(std::string_view user_name, std::string_view password,
                                  std::string_view security_token) {
  if (Status fit = CheckPasswordLoginUrl(base_url_); !fit.ok()) {
    ClientLine({fit.error()});
    return Fail(PlainError(std::move(fit).error()));
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/services/Soap/u/" + api_version_;
  request.headers = {"Content-Type: text/xml", "charset: UTF-8", "SOAPAction: login"};
  request.body = LoginEnvelope(client_id_, user_name, password, security_token);
  request.max_body_bytes = limits::kMaxLoginAnswerBytes;
  request.body_kind = "login answer";
  CrmResult<LoginAnswer> answer = ReadLoginResult<LoginAnswer>(
      http_.Send(request), [](std::string_view body) { return MaskSessionIds(body); },
      [](long status, std::string_view body) { return ParseCrmError(status, body); },
      [](std::string_view body) { return DecodeLoginAnswer(body); });
  if (!answer.ok()) return Fail(std::move(answer).error());

  authorize(InstanceOf(answer->server_url), std::move(answer->session_id),
            std::move(answer->user_name));
  login_ = [user = std::string(user_name), password = std::string(password),
            token = std::string(security_token)](CrmSession& session) {
    return session.OpenSession(user, password, token);
  };
  ClientLine({"User", user_name_, "authenticated."});
  return {};
}

Result<LoginAnswer> DecodeLoginAnswer(std::string_view body) {
  LoginAnswer answer;
  bool seen = false;
  Status read = xml::ReadDocument(body, {"Envelope", "Body", "loginResponse", "result"},
                                  [&](const xml::Element& result) {
                                    if (seen) return;
                                    seen = true;
                                    answer.server_url = result.Text({"serverUrl"});
                                    answer.session_id = result.Text({"sessionId"});
                                    answer.user_name = result.Text({"userInfo", "userName"});
                                  });
  if (!read.ok()) return Fail(std::move(read).error());
  // The session id goes, as a bearer header, to whatever the answer names:
  // only over https, and only as one header line.
  if (!answer.server_url.empty()) {
    if (!url::HttpsOrigin(answer.server_url).ok()) {
      return Fail("login answer names an instance that is not an https URL: " +
                  url::MaskSecrets(answer.server_url));
    }
  }
  if (text::HasControlCharacter(answer.session_id)) {
    return Fail("login answer holds a session id with a control character");
  }
  return answer;
}

bool CrmSession::RenewSession() {
  if (renewals_left_ == 0 || !login_) return false;
  --renewals_left_;
  log::Warn("the CRM session expired (HTTP status 401 INVALID_SESSION_ID): logging in again, once");
  // A copy: the login sets login_ anew while it runs.
  const std::function<CrmStatus(CrmSession&)> login = login_;
  return login(*this).ok();
}

void CrmSession::authorize(std::string instance_url, std::string session_id,
                           std::string user_name) {
  instance_url_ = std::move(instance_url);
  session_id_ = std::move(session_id);
  user_name_ = std::move(user_name);
}

std::optional<ApiUsage> ParseLimitInfo(std::string_view value) {
  // "api-usage=18/15000", possibly among other parts separated by commas.
  constexpr std::string_view kName = "api-usage=";
  const size_t at = value.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + kName.size());
  rest = rest.substr(0, rest.find(','));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text, int64_t& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty() && text.front() != '-';
  };
  ApiUsage usage;
  if (!number(rest.substr(0, slash), usage.used) || !number(rest.substr(slash + 1), usage.limit)) {
    return std::nullopt;
  }
  return usage;
}

namespace {

// How a request is named in a retry's warn line.
std::string_view RequestKind(std::string_view method, const AnswerLimit& limit) {
  const bool batch = limit.kind == kCollectionAnswerLimit.kind;
  if (method == "GET") return "index query";
  if (method == "POST") return batch ? "batch creation" : "creation";
  return batch ? "batch update" : "update";
}

// A refusal that another try may not meet. A locked row and an unavailable
// CRM prove nothing was written, so even a creation may be sent again; a
// request that may be repeated is also tried again after any 5xx or 429.
// Never after the org's daily limit: each try would only count against it.
bool MayTryAgain(const CrmError& error, bool repeatable) {
  if (error.code == "REQUEST_LIMIT_EXCEEDED") return false;
  if (error.code == "UNABLE_TO_LOCK_ROW") return true;
  if (error.status == 503 && error.code == "SERVER_UNAVAILABLE") return true;
  return repeatable && (error.status >= 500 || error.status == 429);
}

std::string RefusalCause(const CrmError& error) {
  return error.code.empty() ? fmt::format("HTTP status {}", error.status)
                            : fmt::format("HTTP status {} {}", error.status, error.code);
}

}  // namespace

CrmResult<std::string> CrmSession::SendRestRequest(std::string_view method, std::string_view url,
                                                   std::string_view body, AnswerLimit limit,
                                                   bool repeatable) {
  HttpRequest request;
  request.repeatable = repeatable;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = {"Authorization: Bearer " + session_id_, "Content-Type: application/json"};
  if (method != "GET") request.body = std::string(body);
  request.max_body_bytes = limit.bytes;
  request.body_kind = std::string(limit.kind);
  // A creation whose answer was lost is never sent again: it may have been
  // carried out (transient failures are retried for repeatable requests only).
  Retrier retrier(http_.options().retries, RequestKind(method, limit));
  for (;;) {
    HttpResult result = http_.Send(request);
    if (std::optional<ApiUsage> usage = ParseLimitInfo(result.limit_info)) api_usage_ = usage;

    if (!result.responded()) {
      if (repeatable && result.transient && retrier.Again(result.error)) continue;
      return Fail(PlainError(result.error));
    }
    if (result.status < 200 || result.status > 299) {
      ClientLine({"request failed,", std::to_string(result.status)});
      CrmError error = ParseCrmError(result.status, result.body);
      ClientLine({"Failed resp.body: ", result.body});
      // A 401 proves nothing was done: once the session is renewed, the
      // request is sent again, even a creation.
      if (error.status == 401 && error.code == "INVALID_SESSION_ID" && RenewSession()) {
        request.headers.front() = "Authorization: Bearer " + session_id_;
        continue;
      }
      if (MayTryAgain(error, repeatable) &&
          retrier.Again(RefusalCause(error), result.retry_after)) {
        continue;
      }
      return Fail(std::move(error));
    }
    // An accepted answer cut short is no answer: half a page of records or of
    // a creation result must not pass for the whole.
    if (!result.ok()) {
      if (repeatable && result.transient && retrier.Again(result.error)) continue;
      return Fail(PlainError(result.error, result.status));
    }
    return std::move(result.body);
  }
}

CrmResult<QueryPage> CrmSession::RunQuery(std::string_view soql, RecordAttributes attributes) {
  if (session_id_.empty()) return Fail(PlainError("authentication failure"));
  return GetQueryPage(
      instance_url_ + "/services/data/v" + api_version_ + "/query?q=" + url::QueryEscape(soql),
      attributes);
}

CrmResult<QueryPage> CrmSession::QueryMore(std::string_view next_records_url,
                                           RecordAttributes attributes) {
  // The bearer session id goes wherever the URL points: only a path on the
  // instance is followed, never a URL that could name another host.
  if (session_id_.empty()) return Fail(PlainError("authentication failure"));
  if (next_records_url.empty() || next_records_url.front() != '/') {
    return Fail(PlainError("query answer names a next batch that is not a path on the instance"));
  }
  return GetQueryPage(instance_url_ + std::string(next_records_url), attributes);
}

CrmResult<QueryPage> CrmSession::GetQueryPage(const std::string& url, RecordAttributes attributes) {
  CrmResult<std::string> answer = SendRestRequest("GET", url, "");
  if (!answer.ok()) {
    ClientLine({"HTTP GET request failed:", url});
    return Fail(std::move(answer).error());
  }
  Result<QueryPage> page = DecodeQueryPage(*answer, attributes);
  if (!page.ok()) return Fail(PlainError(std::move(page).error()));
  return std::move(page).value();
}

std::string CrmSession::SobjectUrl(std::string_view type) const {
  return fmt::format("{}/services/data/v{}/sobjects/{}/", instance_url_, api_version_, type);
}

CrmResult<std::string> CrmSession::CreateRecord(std::string_view type, std::string_view body) {
  CrmResult<std::string> answer =
      SendRestRequest("POST", SobjectUrl(type), body, kCreateAnswerLimit, /*repeatable=*/false);
  if (!answer.ok()) {
    ClientLine({"failed to process http request,", answer.error().text});
    return Fail(std::move(answer).error());
  }

  Result<CreateAnswer> created = DecodeCreateAnswer(*answer);
  if (!created.ok()) {
    ClientLine({"failed to process response data,", created.error()});
    ClientLine({"failed to parse response,", created.error()});
    return Fail(PlainError(std::move(created).error()));
  }
  if (!created->success || created->id.empty()) {
    ClientLine({"unsuccessful"});
    ClientLine({"failed to parse response,", "request was unsuccessful"});
    return Fail(PlainError("request was unsuccessful"));
  }
  return std::move(created->id);
}

Result<CreateAnswer> DecodeCreateAnswer(std::string_view body) {
  Result<nlohmann::json> created = json::Parse(body);
  if (!created.ok()) return Fail(std::move(created).error());
  using J = nlohmann::json;
  if (!created->is_object()) return Fail("creation answer is not a JSON object");
  if (!HasTypeOrAbsent(*created, "id", &J::is_string)) {
    return Fail("creation answer: id is not a text");
  }
  if (!HasTypeOrAbsent(*created, "success", &J::is_boolean)) {
    return Fail("creation answer: success is not a boolean");
  }
  CreateAnswer answer;
  answer.id = json::TextMember(*created, "id");
  if (auto it = created->find("success"); it != created->end() && it->is_boolean()) {
    answer.success = it->get<bool>();
  }
  return answer;
}

bool UpdatableId(std::string_view id) {
  if (id.empty()) return false;
  // The Id becomes part of the URL path: anything but an Id's own shape is
  // not pasted into it.
  if (!IsRecordId(id)) {
    ClientLine({"record Id is not valid, update not sent"});
    return false;
  }
  return true;
}

CrmResult<void> CrmSession::UpdateRecord(std::string_view type, std::string_view id,
                                         std::string_view body) {
  if (!UpdatableId(id)) return Fail(PlainError("record Id is not valid, update not sent"));
  CrmResult<std::string> answer =
      SendRestRequest("PATCH", SobjectUrl(type).append(id), body, kUpdateAnswerLimit);
  if (!answer.ok()) {
    ClientLine({"failed to process http request,", "[]", ",", answer.error().text});
    return Fail(std::move(answer).error());
  }
  return {};
}

bool IsRecordId(std::string_view id) {
  if (id.size() != 15 && id.size() != 18) return false;
  for (char c : id) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace kestrelsync::crm
