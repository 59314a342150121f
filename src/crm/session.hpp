// CrmSession: one session with the CRM org over one kept-alive connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/limits.hpp"
#include "core/result.hpp"
#include "crm/error.hpp"
#include "crm/jwt.hpp"
#include "crm/record.hpp"

namespace kestrelsync::crm {

/// The org's API request usage over the last 24 hours, as an answer's
/// Sforce-Limit-Info header ("api-usage=N/M") told it.
struct ApiUsage {
  int64_t used = 0;
  int64_t limit = 0;
};

/// Reads a Sforce-Limit-Info value; std::nullopt when it holds no api-usage
/// part that reads.
std::optional<ApiUsage> ParseLimitInfo(std::string_view value);

/// What a query's records keep of the "attributes" the CRM writes in each
/// (the record's type and URL): the job's index never uses them.
enum class RecordAttributes { kKept, kLeftOut };

/// One batch of a query's records. `done` is false when more batches follow,
/// to be fetched from `next_records_url` (a path on the instance).
struct QueryPage {
  std::vector<CrmRecord> records;
  std::optional<int64_t> total_size;  // the answer's totalSize, when it has one
  bool done = true;
  std::string next_records_url;
};

/// The limit on the body of one kind of answer, and how its error names it.
struct AnswerLimit {
  std::string_view kind;
  size_t bytes;
};
inline constexpr AnswerLimit kQueryPageLimit{"query page", limits::kMaxQueryPageBytes};
inline constexpr AnswerLimit kCreateAnswerLimit{"creation answer", limits::kMaxCreateAnswerBytes};
inline constexpr AnswerLimit kUpdateAnswerLimit{"update answer", limits::kMaxUpdateAnswerBytes};
inline constexpr AnswerLimit kCollectionAnswerLimit{"collection answer",
                                                    limits::kMaxCollectionAnswerBytes};

class CrmSession {
 public:
  /// Makes a session for a login endpoint (one trailing "/" dropped), a
  /// client id and an API version such as "54.0". Sends nothing.
  CrmSession(std::string base_url, std::string client_id, std::string api_version,
             HttpOptions http_options = {});

  /// Logs in with the partner SOAP API (the password followed by the security
  /// token). Returns Ok when the login went through (the session id, instance
  /// URL and user name are then those of the answer, and the login line is
  /// written), or the error, already told on the client lines. Sends nothing,
  /// and fails, when the login endpoint is not https.
  CrmStatus OpenSession(std::string_view user_name, std::string_view password,
                        std::string_view security_token);

  /// Logs in with the OAuth 2.0 client credentials flow: the client id and
  /// this secret, posted to the login endpoint's token URL. Returns Ok when
  /// the CRM issued a token (it then serves as the session id, the answer's
  /// instance URL as the instance; the login line names the instance host),
  /// or the error, already told on the client lines. Sends nothing, and
  /// fails, when the login endpoint is not https or is one of the generic
  /// login hosts, where this flow cannot work. Defined in oauth.cpp.
  CrmStatus OpenClientSession(std::string_view client_secret);

  /// Logs in with the OAuth 2.0 JWT bearer flow: an assertion for the user,
  /// issued by the client id for the login endpoint's origin and signed with
  /// `key`, posted to the login endpoint's token URL. Returns Ok when the
  /// CRM issued a token (the session then works as for client
  /// credentials; the login line names the user and the instance host), or
  /// the error, already told on the client lines (the endpoint's error and
  /// error_description). Sends nothing, and fails, when the login endpoint is
  /// not https. A non-empty `audience` replaces the origin as the
  /// assertion's audience (an org's My Domain, an Experience Cloud site).
  /// Defined in jwt.cpp.
  CrmStatus OpenJwtSession(const SigningKey& key, std::string_view user_name,
                           std::string_view audience = {});

  /// Sends one request with the session's bearer authorization and a JSON
  /// content type (no body for GET). Returns the body of a 2xx answer, or the
  /// error: the transport's (no line written) or, for any other status, the
  /// CrmError of the CRM's answer (after the "request failed," lines). A
  /// request that is not `repeatable` (a creation) is sent at most once.
  /// The answer's body is held to `limit` (passing it is a transport error).
  CrmResult<std::string> SendRestRequest(std::string_view method, std::string_view url,
                                         std::string_view body, AnswerLimit limit = kQueryPageLimit,
                                         bool repeatable = true);

  /// Runs a SOQL query. Returns its first batch of records, or the error
  /// ("authentication failure" without a session, nothing sent).
  CrmResult<QueryPage> RunQuery(std::string_view soql,
                                RecordAttributes attributes = RecordAttributes::kKept);

  /// Fetches the batch a previous page's `next_records_url` names. Returns the
  /// batch, or the error (also when the URL is not a path on the instance).
  CrmResult<QueryPage> QueryMore(std::string_view next_records_url,
                                 RecordAttributes attributes = RecordAttributes::kKept);

  /// Creates a record of the object `type` with the fields of `body` (a JSON
  /// object). Returns the Id the CRM gave it, or the error when the CRM
  /// refused it or its answer is not a success (told on the client lines).
  CrmResult<std::string> CreateRecord(std::string_view type, std::string_view body);

  /// Updates the record of the object `type` that `id` names with the fields
  /// of `body`. Returns the error when the Id is not usable (UpdatableId;
  /// nothing sent) or the CRM refused it (told on the client lines).
  CrmResult<void> UpdateRecord(std::string_view type, std::string_view id, std::string_view body);

  /// From now on, a request the CRM refuses with 401 INVALID_SESSION_ID (the
  /// session expired; a 401 proves nothing was done) logs in again once, the
  /// way the session last logged in, after a warn line, and is sent again,
  /// even a creation. A second expiry, or a refused new login, fails the
  /// request as any refusal does. Called once the index is read: an expiry
  /// before it fails the start.
  void AllowOneRenewal() { renewals_left_ = 1; }

  const std::string& base_url() const { return base_url_; }
  const std::string& instance_url() const { return instance_url_; }
  const std::string& api_version() const { return api_version_; }
  const std::string& user_name() const { return user_name_; }
  bool authenticated() const { return !session_id_.empty(); }
  /// The API usage the last answer that told it gave.
  const std::optional<ApiUsage>& api_usage() const { return api_usage_; }

 private:
  void authorize(std::string instance_url, std::string session_id, std::string user_name);
  /// Logs in again as the last login did, when a renewal is left. True when
  /// the new session is open.
  bool RenewSession();
  CrmResult<QueryPage> GetQueryPage(const std::string& url, RecordAttributes attributes);
  std::string SobjectUrl(std::string_view type) const;

  std::string base_url_;
  std::string client_id_;
  std::string api_version_;
  std::string instance_url_;
  std::string session_id_;
  std::string user_name_;
  std::optional<ApiUsage> api_usage_;
  /// The last login that went through, to be made again on renewal (it takes
  /// the session rather than holding a pointer to it: a session is moved).
  std::function<CrmStatus(CrmSession&)> login_;
  int renewals_left_ = 0;
  HttpClient http_;
};

/// The parts of a SOAP login answer a session keeps (from its first result).
struct LoginAnswer {
  std::string server_url;
  std::string session_id;
  std::string user_name;
};

/// Reads a login answer's body as OpenSession does. Returns its parts (each ""
/// when absent), or the error when the body does not decode, names a server
/// URL that is not https (the session id would go out in clear with every
/// request), or holds a session id with a control character (it would add
/// lines to every request's headers). Logs nothing.
Result<LoginAnswer> DecodeLoginAnswer(std::string_view body);

/// Whether a password login may be sent to this login endpoint. Returns Ok
/// for an https URL, else the refusal, naming the URL with its secrets masked.
Status CheckPasswordLoginUrl(std::string_view base_url);

/// Reads one batch of a query answer as RunQuery and QueryMore do. Returns the
/// batch, or its error when the body is not a query answer. Logs nothing.
Result<QueryPage> DecodeQueryPage(std::string_view body,
                                  RecordAttributes attributes = RecordAttributes::kKept);

/// A creation answer: {"id":"a0X...","errors":[],"success":true}.
struct CreateAnswer {
  std::string id;
  bool success = false;
};

/// Reads a creation answer's body as CreateRecord does. Returns its id ("" when
/// absent) and success (false when absent), or the decoding error when it is
/// not a JSON object of that shape. Logs nothing.
Result<CreateAnswer> DecodeCreateAnswer(std::string_view body);

/// True for a record Id as the CRM makes them: 15 or 18 letters and digits.
bool IsRecordId(std::string_view id);

/// True when an update may be sent for the record `id` names: an Id of the
/// CRM's shape. An empty Id is refused silently, one of another shape with a
/// client line.
bool UpdatableId(std::string_view id);

/// A login answer's body as it may be printed: the content of every
/// sessionId element (whatever its prefix, entities and CDATA included)
/// replaced by "***".
std::string MaskSessionIds(std::string_view body);

/// The SOAP login request's body for these values, each escaped for XML.
std::string LoginEnvelope(std::string_view client_id, std::string_view user_name,
                          std::string_view password, std::string_view security_token);

}  // namespace kestrelsync::crm
