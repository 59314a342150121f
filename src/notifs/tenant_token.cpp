/*
 * Obtains a bearer token through the OAuth client credentials grant and sorts each failure into
 * what the caller has to do with it. The URL and form builders feed one request, whose outcome
 * becomes a token, an unanswered failure explained by its text, or an answered failure with lines
 * ready to log. Nothing is logged here: postTeamsMessage writes those lines.
 */
#include "notifs/tenant_token.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/oauth_token.hpp"
#include "core/url.hpp"

namespace kestrelsync::notifs {

std::string TenantTokenUrl(const TenantAuth& auth) {
  return fmt::format("{}/{}/oauth2/v2.0/token", auth.authority, auth.tenant);
}

// Values go through the form encoder because a client secret may hold characters such as & or =
// that would otherwise split the form.
std::string TenantTokenRequestBody(const TenantAuth& auth) {
  return url::EncodeForm({{"client_id", auth.client_id},
                          {"client_secret", auth.client_secret},
                          {"scope", kWorkflowsScope},
                          {"grant_type", "client_credentials"}});
}

// A recognised OAuth error becomes "error: description"; any other body is returned as it stands.
std::string TenantTokenRefusal(std::string_view shown_body) {
  std::optional<oauth::TokenError> stated = oauth::ReadTokenError(shown_body);
  if (!stated) return std::string(shown_body);
  return stated->error + ": " + stated->description;
}

Result<std::string, TenantTokenFailure> RequestTenantToken(HttpClient& client,
                                                           const TenantAuth& auth) {
  // The tenant is no secret, but the path is shown the way every webhook
  // URL is: scheme and host only.
  const std::string url = TenantTokenUrl(auth);
  const HttpRequest request =
      oauth::TokenRequest(url, TenantTokenRequestBody(auth), url::MaskPath(url));
  Result<oauth::Token, oauth::TokenFailure> token =
      oauth::RequestToken(client, request, auth.client_secret);
  if (token.ok() && token->cut_short.empty()) return std::move(token->access_token);

  using Stage = oauth::TokenFailure::Stage;
  if (!token.ok() && token.error().stage == Stage::kNoAnswer) {
    return Fail(TenantTokenFailure{.answered = false, .text = token.error().text, .lines = {}});
  }
  if (!token.ok() && token.error().stage == Stage::kRefused) {
    return Fail(TenantTokenFailure{
        .answered = true,
        .text = "token request refused",
        .lines = {fmt::format("Erreur pour la requete POST vers '{}' code de retour HTTP : {}\n",
                              request.shown_url, token.error().status),
                  TenantTokenRefusal(token.error().text)}});
  }
  // An answer cut short is refused whole, even when what arrived decodes.
  const std::string& cut_short = token.ok() ? token->cut_short : token.error().cut_short;
  // token.error() is safe to read here: a token that is ok with an empty cut_short has already
  // been returned, so an empty cut_short means the request failed.
  const std::string why = cut_short.empty() ? token.error().text : cut_short;
  return Fail(TenantTokenFailure{
      .answered = true,
      .text = why,
      .lines = {fmt::format("token answer from '{}' unusable: {}", request.shown_url, why)}});
}

}  // namespace kestrelsync::notifs
