#include "crm/oauth.hpp"

#include <cctype>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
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

// "https://host[:port]" of an https URL (the scheme written in lower case).
Result<std::string> httpsOrigin(std::string_view text) {
  Result<url::UrlParts> parts = url::Parse(text);
  if (!parts.ok() || lower(parts->scheme) != "https") return Fail("not an https URL");
  parts->scheme = "https";
  return url::Origin(*parts);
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

Status CheckClientLoginUrl(std::string_view base_url) {
  Result<url::UrlParts> parts = url::Parse(base_url);
  const std::string shown = url::MaskSecrets(base_url);
  if (!parts.ok() || lower(parts->scheme) != "https") {
    return Fail("client credentials are only sent over https, not to " + shown);
  }
  std::string host = lower(parts->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view generic : kGenericLoginHosts) {
    if (host == generic) {
      return Fail(
          "client credentials need the org's own domain as login URL "
          "(https://<domain>.my.salesforce.com), not " +
          shown);
    }
  }
  return Ok();
}

Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  // A parse error's "last read" part would quote the token of an answer cut
  // short.
  Result<nlohmann::json> answer = ParseJson(body, JsonErrorDetail::kWithoutContent);
  if (!answer.ok()) return Fail("token answer is not JSON: " + answer.error());
  if (!answer->is_object()) return Fail("token answer is not a JSON object");
  std::string token = TextMember(*answer, "access_token");
  std::string instance = TextMember(*answer, "instance_url");
  if (token.empty()) return Fail("token answer holds no access_token");
  if (HasControlCharacter(token)) {
    return Fail("token answer holds an access token with a control character");
  }
  if (instance.empty()) return Fail("token answer holds no instance_url");
  // The token goes, as a bearer header, to whatever the answer names: only
  // over https.
  Result<std::string> origin = httpsOrigin(instance);
  if (!origin.ok()) {
    return Fail("token answer names an instance that is not an https URL: " +
                url::MaskSecrets(instance));
  }
  return TokenAnswer{.access_token = std::move(token), .instance_url = std::move(origin).value()};
}

CrmError ParseTokenError(long status, std::string_view body) {
  Result<nlohmann::json> answer = ParseJson(body);
  if (!answer.ok() || !answer->is_object() || !answer->contains("error") ||
      !(*answer)["error"].is_string()) {
    return ParseCrmError(status, body);
  }
  return StatedError(status, (*answer)["error"].get<std::string>(),
                     TextMember(*answer, "error_description"));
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

CrmStatus CrmSession::OpenClientSession(std::string_view client_secret) {
  if (Status fit = CheckClientLoginUrl(base_url_); !fit.ok()) {
    ClientLine({fit.error()});
    return Fail(PlainError(std::move(fit).error()));
  }

  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(kTokenPath);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = TokenRequestBody(client_id_, client_secret);
  HttpResult result = http_.Send(request);

  if (!result.responded()) {
    ClientLine({"error occurred submitting request,", result.error});
    return Fail(PlainError(result.error));
  }
  if (result.status != 200) {
    ClientLine({"request failed,", std::to_string(result.status)});
    std::string shown_body = MaskTokenAnswer(result.body, client_secret);
    ClientLine({"Failed resp.body: ", shown_body});
    return Fail(ParseTokenError(result.status, shown_body));
  }
  if (!result.ok()) ClientLine({"error occurred reading response data,", result.error});

  Result<TokenAnswer> answer = DecodeTokenAnswer(result.body);
  if (!answer.ok()) {
    ClientLine({"error occurred parsing login response,", answer.error()});
    return Fail(PlainError(std::move(answer).error(), result.status));
  }
  const std::string host = answer->instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer->instance_url), std::move(answer->access_token), "");
  ClientLine({"Client", client_id_, "authenticated on", host + "."});
  return {};
}

}  // namespace kestrelsync::crm
