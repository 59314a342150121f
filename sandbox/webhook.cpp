/*
 * Plays a chat webhook with three addresses: a token endpoint, a connector and a workflow trigger.
 * Endpoint turns a request's path into a name, and Handle or Faulty chooses the answer by that
 * name. The constructor builds the secret-bearing paths once, and Endpoint later compares requests
 * with them. Handle records connector and workflow requests, rejected ones included, in a list
 * guarded by a mutex, and AppendState writes that list out under the same lock.
 */
#include "sandbox/webhook.hpp"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace kestrelsync::sandbox {
namespace {

std::string Guid(uint64_t seed, uint64_t salt) {
  const std::string hex = RandomText(seed, salt, 32, "0123456789abcdef");
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12; the last substr takes all from position
  // 20 on.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  // Reading bytes as unsigned keeps std::isalnum defined and gives two hex digits for each escaped
  // byte: "a/b+" becomes "a%2Fb%2B".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Answer TextAnswer(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// The identity platform's error answer.
Answer IdentityError(int status, std::string_view error, std::string_view description) {
  // The object stays open until the return: the raw string below starts with a comma and has no
  // closing brace, which is added last.
  std::string out = "{";
  Member(out, "error", error, true);
  Member(out, "error_description", description);
  out +=
      R"(,"error_codes":[7000215],"timestamp":"2026-12-16 05:00:00Z","trace_id":"0b1c8e52-7d3a-4f0e-9a51-2f6c3e1d9b00","correlation_id":"5e2f1a9c-8b7d-4c3e-a1f0-6d9e8c7b5a41")";
  return {status, "application/json; charset=utf-8", out + "}"};
}

}  // namespace

// The checks run in a fixed order and the first failure decides the answer: a request with both a
// wrong secret and a wrong scope gets the 401 for the client, not the 400 for the scope.
Answer Webhook::Token(const Request& request) const {
  if (request.method != "POST") return TextAnswer(405, "Method Not Allowed");
  if (request.Param("grant_type") != "client_credentials") {
    return IdentityError(400, "unsupported_grant_type",
                         "AADSTS70003: The app requested an unsupported grant type.");
  }
  if (request.Param("client_id") != credentials_.teams_client_id ||
      request.Param("client_secret") != credentials_.teams_client_secret) {
    return IdentityError(401, "invalid_client",
                         "AADSTS7000215: Invalid client secret provided. Ensure the secret being "
                         "sent in the request is the client secret value, not the client secret "
                         "ID, for a secret added to app '" +
                             credentials_.teams_client_id + "'.");
  }
  // The comparison is exact, double slash included; a scope written with a single slash there is
  // refused.
  if (request.Param("scope") != "https://service.flow.microsoft.com//.default") {
    return IdentityError(400, "invalid_scope",
                         "AADSTS1002012: The provided value for scope is not valid.");
  }
  std::string out = "{";
  Member(out, "token_type", "Bearer", true);
  Member(out, "expires_in", 3599);
  Member(out, "ext_expires_in", 3599);
  // The same token that Handle expects after "Bearer ", so a client can use this answer directly
  // for its post.
  Member(out, "access_token", credentials_.teams_token);
  return {200, "application/json; charset=utf-8", out + "}"};
}

Webhook::Webhook(const Credentials& credentials, uint64_t seed, bool tenant_only)
    : credentials_(credentials), tenant_only_(tenant_only) {
  // The secret is escaped because it forms one path segment; a "/" in it would otherwise split the
  // path. Each generated part uses a salt of its own.
  connector_path_ = "/webhookb2/" + Guid(seed, 400) + "@" + Guid(seed, 401) + "/IncomingWebhook/" +
                    PercentEncode(credentials.webhook_secret) + "/" + Guid(seed, 402);
  workflow_path_ = "/workflows/" + RandomText(seed, 403, 32, "0123456789abcdef") +
                   "/triggers/manual/paths/invoke";
}

std::string Webhook::ConnectorPath() const { return connector_path_; }

std::string Webhook::WorkflowPathAndQuery() const {
  // The secret travels as the `sig` field, escaped for the query; Handle compares the decoded
  // field with the plain secret.
  return workflow_path_ + "?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=" +
         PercentEncode(credentials_.webhook_secret);
}

std::string Webhook::Endpoint(const Request& request) const {
  // The path arrives decoded; compare it with the decoded form of ours.
  std::string connector = connector_path_;
  const std::string encoded = PercentEncode(credentials_.webhook_secret);
  // For a secret "a/b" this turns "a%2Fb" back into "a/b". find() succeeds because the constructor
  // put the encoded form into the path. Where the two forms differ, the encoded one contains a
  // "%", which the rest of the path lacks, so the first match is the right one.
  connector.replace(connector.find(encoded), encoded.size(), credentials_.webhook_secret);
  if (request.path == connector) return "webhook.connector";
  if (request.path == workflow_path_) return "webhook.workflow";
  if (request.path == "/" + credentials_.teams_tenant + "/oauth2/v2.0/token")
    return "webhook.token";
  return "webhook.other";
}

Answer Webhook::Handle(const Request& request, const std::string& endpoint) {
  if (endpoint == "webhook.token") return Token(request);
  Answer answer;
  // Worked out even when no token is demanded, since the report records it either way.
  const bool bearer = request.Header("Authorization") == "Bearer " + credentials_.teams_token;
  // Method comes before token, and token before content: a GET gets 405 at any address but the
  // token endpoint, and a tenant-only webhook answers 401 without looking at the body.
  if (request.method != "POST") {
    answer = TextAnswer(405, "Method Not Allowed");
  } else if (tenant_only_ && endpoint != "webhook.other" && !bearer) {
    answer = {
        401, "application/json; charset=utf-8",
        R"({"error":{"code":"MisMatchingOAuthClaims","message":"One or more claims either missing or does not match with the open authentication access control policy."}})"};
  } else if (endpoint == "webhook.connector") {
    const nlohmann::json doc = nlohmann::json::parse(request.body, nullptr, false);
    // An empty string or a non-string value counts as missing. Valid JSON that is not an object,
    // such as [], therefore gets the "Summary or Text" answer instead of the bad payload one.
    auto has_text = [&](const char* key) {
      return doc.is_object() && doc.contains(key) && doc[key].is_string() &&
             !doc[key].get<std::string>().empty();
    };
    if (doc.is_discarded()) {
      answer = TextAnswer(400, "Bad payload received by generic incoming webhook.");
    } else if (!has_text("text") && !has_text("summary")) {
      answer = TextAnswer(400, "Summary or Text is required.");
    } else {
      answer = TextAnswer(200, "1");
    }
  } else if (endpoint == "webhook.workflow") {
    // The signature is checked before the body is parsed, so a wrong one yields 401 even when the
    // JSON is broken too.
    if (request.Param("sig") != credentials_.webhook_secret) {
      answer = {
          401, "application/json; charset=utf-8",
          R"({"error":{"code":"DirectApiInvalidAuthorizationSignature","message":"The provided authentication token is not valid."}})"};
    } else if (nlohmann::json::parse(request.body, nullptr, false).is_discarded()) {
      answer = {
          400, "application/json; charset=utf-8",
          R"({"error":{"code":"InvalidRequestContent","message":"The request content is not valid and could not be deserialized."}})"};
    } else {
      answer = {202, "", ""};
    }
  } else {
    answer = TextAnswer(404, "");
  }
  if (endpoint != "webhook.other") {
    // The report's kind, and whether it carried the tenant's token.
    std::lock_guard lock(mutex_);
    // substr(8) drops "webhook.", which is 8 characters long, leaving "connector" or "workflow";
    // LastReport in show.cpp picks its layout by this word. Token requests returned earlier and
    // are not recorded.
    reports_.push_back(
        {endpoint.substr(8), answer.status, request.Header("Content-Type"), request.body, bearer});
  }
  return answer;
}

Answer Webhook::Faulty(const std::string& endpoint, const Fault& fault) const {
  // The token endpoint has its own answers for refuse and status only; the other kinds fall
  // through to the common ones below.
  if (endpoint == "webhook.token") {
    if (fault.kind == "refuse") {
      return IdentityError(401, "invalid_client",
                           "AADSTS7000222: The provided client secret keys for app '" +
                               credentials_.teams_client_id + "' are expired.");
    }
    if (fault.kind == "status") {
      return IdentityError(std::stoi(fault.arg), "temporarily_unavailable",
                           "AADSTS50196: The server terminated an operation.");
    }
  }
  if (fault.kind == "refuse") return TextAnswer(403, "Forbidden");
  if (fault.kind == "status") {
    // The argument must start with a number, as std::stoi throws otherwise. 429 and 400 have their
    // own texts; of the rest, 503 says "Internal Server Error" and 404 says "Error".
    const int status = std::stoi(fault.arg);
    if (status == 429) {
      // A throttled post is told when to come back; one second keeps tests short.
      Answer answer =
          TextAnswer(status,
                     "Microsoft Teams endpoint returned HTTP error 429 with ContextId "
                     "tcid=0,server=msgapi-production-weu-azsc2-1-42,cv=QTs8ZkQZVUy1CvQ9qkBvSw.0.");
      answer.headers.emplace_back("Retry-After", "1");
      return answer;
    }
    if (status == 400)
      return TextAnswer(status, "Bad payload received by generic incoming webhook.");
    return TextAnswer(status, status >= 500 ? "Internal Server Error" : "Error");
  }
  // The status still says success, but the body lacks the "1" that Handle sends. Any kind not
  // matched so far ends in the encoding answer, whose explicit length of 4 keeps the trailing zero
  // byte.
  if (fault.kind == "malformed") return TextAnswer(200, "");
  // encoding: the acknowledgement in UTF-16.
  return {200, "text/plain; charset=utf-16", std::string("\xff\xfe\x31\x00", 4)};
}

void Webhook::AppendState(std::string& out) const {
  // Held for the whole loop, so a post arriving meanwhile cannot change the list while it is being
  // read.
  std::lock_guard lock(mutex_);
  out += "\"reports\":[";
  for (size_t i = 0; i < reports_.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    Member(out, "kind", reports_[i].kind, true);
    Member(out, "status", reports_[i].status);
    Member(out, "content_type", reports_[i].content_type);
    Member(out, "body", reports_[i].body);
    // Written by hand because a bool passed to Member would convert to a number and appear as 1 or
    // 0.
    out += ",\"bearer\":";
    out += reports_[i].bearer ? "true" : "false";
    out += '}';
  }
  out += ']';
}

}  // namespace kestrelsync::sandbox
