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
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string PercentEncode(std::string_view text) {
  std::string out;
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

}  // namespace

Webhook::Webhook(const Credentials& credentials, uint64_t seed) : credentials_(credentials) {
  connector_path_ = "/webhookb2/" + Guid(seed, 400) + "@" + Guid(seed, 401) + "/IncomingWebhook/" +
                    PercentEncode(credentials.webhook_secret) + "/" + Guid(seed, 402);
  workflow_path_ = "/workflows/" + RandomText(seed, 403, 32, "0123456789abcdef") +
                   "/triggers/manual/paths/invoke";
}

std::string Webhook::ConnectorPath() const { return connector_path_; }

std::string Webhook::WorkflowPathAndQuery() const {
  return workflow_path_ + "?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=" +
         PercentEncode(credentials_.webhook_secret);
}

std::string Webhook::Endpoint(const Request& request) const {
  // The path arrives decoded; compare it with the decoded form of ours.
  std::string connector = connector_path_;
  const std::string encoded = PercentEncode(credentials_.webhook_secret);
  connector.replace(connector.find(encoded), encoded.size(), credentials_.webhook_secret);
  if (request.path == connector) return "webhook.connector";
  if (request.path == workflow_path_) return "webhook.workflow";
  return "webhook.other";
}

Answer Webhook::Handle(const Request& request, const std::string& endpoint) {
  Answer answer;
  if (request.method != "POST") {
    answer = TextAnswer(405, "Method Not Allowed");
  } else if (endpoint == "webhook.connector") {
    const nlohmann::json doc = nlohmann::json::parse(request.body, nullptr, false);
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
    std::lock_guard lock(mutex_);
    reports_.push_back(
        {endpoint.substr(8), answer.status, request.Header("Content-Type"), request.body});
  }
  return answer;
}

Answer Webhook::Faulty(const std::string&, const Fault& fault) const {
  if (fault.kind == "refuse") return TextAnswer(403, "Forbidden");
  if (fault.kind == "status") {
    const int status = std::stoi(fault.arg);
    if (status == 429) {
      return TextAnswer(
          status,
          "Microsoft Teams endpoint returned HTTP error 429 with ContextId "
          "tcid=0,server=msgapi-production-weu-azsc2-1-42,cv=QTs8ZkQZVUy1CvQ9qkBvSw.0.");
    }
    if (status == 400)
      return TextAnswer(status, "Bad payload received by generic incoming webhook.");
    return TextAnswer(status, status >= 500 ? "Internal Server Error" : "Error");
  }
  if (fault.kind == "malformed") return TextAnswer(200, "");
  // encoding: the acknowledgement in UTF-16.
  return {200, "text/plain; charset=utf-16", std::string("\xff\xfe\x31\x00", 4)};
}

void Webhook::AppendState(std::string& out) const {
  std::lock_guard lock(mutex_);
  out += "\"reports\":[";
  for (size_t i = 0; i < reports_.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    Member(out, "kind", reports_[i].kind, true);
    Member(out, "status", reports_[i].status);
    Member(out, "content_type", reports_[i].content_type);
    Member(out, "body", reports_[i].body);
    out += '}';
  }
  out += ']';
}

}  // namespace kestrelsync::sandbox
