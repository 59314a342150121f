#include "notifs/tenant_token.hpp"

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/url.hpp"

namespace kestrelsync::notifs {
namespace {

std::string TextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

}  // namespace

std::string TenantTokenUrl(const TenantAuth& auth) {
  return fmt::format("{}/{}/oauth2/v2.0/token", auth.authority, auth.tenant);
}

std::string TenantTokenRequestBody(const TenantAuth& auth) {
  return url::EncodeForm({{"client_id", auth.client_id},
                          {"client_secret", auth.client_secret},
                          {"scope", kWorkflowsScope},
                          {"grant_type", "client_credentials"}});
}

Result<std::string> DecodeTenantToken(std::string_view body) {
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return Fail("token answer is not a JSON object");
  std::string token = TextMember(answer, "access_token");
  if (token.empty()) return Fail("token answer holds no access_token");
  return token;
}

std::string TenantTokenRefusal(std::string_view body, std::string_view client_secret) {
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string shown;
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    shown = TextMember(answer, "error") + ": " + TextMember(answer, "error_description");
  } else {
    static const std::regex kToken(R"re(("access_token"\s*:\s*")(?:[^"\\]|\\.)*)re");
    shown = std::regex_replace(std::string(body), kToken, "$1***");
  }
  ReplaceAll(shown, client_secret, "***");
  ReplaceAll(shown, url::QueryEscape(client_secret), "***");
  return shown;
}

Result<std::string, TenantTokenFailure> RequestTenantToken(HttpClient& client,
                                                           const TenantAuth& auth) {
  HttpRequest request;
  request.method = "POST";
  request.url = TenantTokenUrl(auth);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = TenantTokenRequestBody(auth);
  // The tenant is no secret, but the path is shown the way every webhook
  // URL is: scheme and host only.
  request.shown_url = url::MaskPath(request.url);
  const HttpResult result = client.Send(request);
  if (!result.responded()) {
    return Fail(TenantTokenFailure{
        .answered = false,
        .text = result.error.empty() ? fmt::format("POST \"{}\": no answer", request.shown_url)
                                     : result.error,
        .lines = {}});
  }
  if (result.status < 200 || result.status > 299) {
    return Fail(TenantTokenFailure{
        .answered = true,
        .text = "token request refused",
        .lines = {fmt::format("Erreur pour la requete POST vers '{}' code de retour HTTP : {}\n",
                              request.shown_url, result.status),
                  TenantTokenRefusal(result.body, auth.client_secret)}});
  }
  Result<std::string> token =
      result.ok() ? DecodeTenantToken(result.body) : Result<std::string>(Fail(result.error));
  if (!token) {
    return Fail(TenantTokenFailure{.answered = true,
                                   .text = token.error(),
                                   .lines = {fmt::format("token answer from '{}' unusable: {}",
                                                         request.shown_url, token.error())}});
  }
  return std::move(*token);
}

}  // namespace kestrelsync::notifs
