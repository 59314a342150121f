#include "crm/oauth.hpp"

#include <cctype>
#include <optional>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {
namespace {

// The hosts that log in users of every org. The client credentials flow needs
// to know the org before it can find the run-as user, so they refuse it.
constexpr std::string_view kGenericLoginHosts[] = {"login.salesforce.com", "test.salesforce.com"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "https://host[:port]" of an https URL; std::nullopt for any other.
std::optional<std::string> httpsOrigin(std::string_view text) {
  std::optional<url::UrlParts> parts = url::Parse(text);
  if (!parts || lower(parts->scheme) != "https") return std::nullopt;
  std::string origin = "https://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

// nlohmann's parse errors end with "; last read: '...'", the bytes read last:
// in a token answer cut short, those would be the token itself.
std::string jsonErrorWithoutContent(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (size_t last = text.find("; last read:"); last != std::string::npos) text.resize(last);
  return text;
}

std::optional<nlohmann::json> parseObject(std::string_view body, std::string* error) {
  try {
    nlohmann::json value = nlohmann::json::parse(body);
    if (!value.is_object()) {
      *error = "token answer is not a JSON object";
      return std::nullopt;
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    *error = "token answer is not JSON: " + jsonErrorWithoutContent(e);
    return std::nullopt;
  }
}

std::string textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

}  // namespace

std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret) {
  return url::EncodeForm({{"grant_type", "client_credentials"},
                          {"client_id", client_id},
                          {"client_secret", client_secret}});
}

std::string ClientLoginRefusal(std::string_view base_url) {
  std::optional<url::UrlParts> parts = url::Parse(base_url);
  const std::string shown = url::MaskSecrets(base_url);
  if (!parts || lower(parts->scheme) != "https") {
    return "client credentials are only sent over https, not to " + shown;
  }
  std::string host = lower(parts->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view generic : kGenericLoginHosts) {
    if (host == generic) {
      return "client credentials need the org's own domain as login URL "
             "(https://<domain>.my.salesforce.com), not " +
             shown;
    }
  }
  return "";
}

TokenAnswer DecodeTokenAnswer(std::string_view body) {
  std::string error;
  std::optional<nlohmann::json> answer = parseObject(body, &error);
  if (!answer) return TokenAnswer{.access_token = {}, .instance_url = {}, .error = error};
  std::string token = textMember(*answer, "access_token");
  std::string instance = textMember(*answer, "instance_url");
  if (token.empty()) error = "token answer holds no access_token";
  if (error.empty() && HasControlCharacter(token)) {
    error = "token answer holds an access token with a control character";
  }
  if (error.empty() && instance.empty()) error = "token answer holds no instance_url";
  // The token goes, as a bearer header, to whatever the answer names: only
  // over https.
  std::optional<std::string> origin = httpsOrigin(instance);
  if (error.empty() && !origin) {
    error =
        "token answer names an instance that is not an https URL: " + url::MaskSecrets(instance);
  }
  if (!error.empty()) return TokenAnswer{.access_token = {}, .instance_url = {}, .error = error};
  return TokenAnswer{.access_token = std::move(token), .instance_url = *origin, .error = {}};
}

CrmError ParseTokenError(long status, std::string_view body) {
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_string()) {
    return ParseCrmError(status, body);
  }
  std::string code = answer["error"].get<std::string>();
  std::string message = textMember(answer, "error_description");
  return CrmError{
      .text = fmt::format("{} Error. http code: {} Error Message:  {} Error Code: {}", kClientTag,
                          status, message, code),
      .status = status,
      .code = std::move(code),
      .message = std::move(message),
  };
}

std::string MaskTokenAnswer(std::string_view body, std::string_view client_secret) {
  // The value runs to its closing quote, or to the end of a body cut short.
  static const std::regex kToken(
      R"re(("(?:access_token|refresh_token)"\s*:\s*"|(?:access_token|refresh_token)=)(?:[^"\\&\s]|\\.)*)re");
  std::string shown = std::regex_replace(std::string(body), kToken, "$1***");
  if (!client_secret.empty()) {
    replaceAll(shown, client_secret, "***");
    replaceAll(shown, url::QueryEscape(client_secret), "***");
  }
  return shown;
}

std::optional<CrmError> CrmSession::OpenClientSession(std::string_view client_secret) {
  auto clientLine = [](std::initializer_list<std::string_view> parts) {
    log::ClientLine(kClientTag, parts);
  };
  auto plainError = [](std::string text, long status) {
    return CrmError{.text = std::move(text), .status = status, .code = {}, .message = {}};
  };
  if (std::string refusal = ClientLoginRefusal(base_url_); !refusal.empty()) {
    clientLine({refusal});
    return plainError(std::move(refusal), 0);
  }

  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(kTokenPath);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = TokenRequestBody(client_id_, client_secret);
  HttpResult result = http_.Send(request);

  if (!result.responded()) {
    clientLine({"error occurred submitting request,", result.error});
    return plainError(result.error, 0);
  }
  if (result.status != 200) {
    clientLine({"request failed,", std::to_string(result.status)});
    std::string shown_body = MaskTokenAnswer(result.body, client_secret);
    clientLine({"Failed resp.body: ", shown_body});
    return ParseTokenError(result.status, shown_body);
  }
  if (!result.ok()) clientLine({"error occurred reading response data,", result.error});

  TokenAnswer answer = DecodeTokenAnswer(result.body);
  if (!answer.error.empty()) {
    clientLine({"error occurred parsing login response,", answer.error});
    return plainError(std::move(answer.error), result.status);
  }
  const std::string host = answer.instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer.instance_url), std::move(answer.access_token), "");
  clientLine({"Client", client_id_, "authenticated on", host + "."});
  return std::nullopt;
}

}  // namespace kestrelsync::crm
