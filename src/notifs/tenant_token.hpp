// The bearer token a Workflows webhook restricted to its tenant's users asks
// for: a client credentials token from the identity platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace kestrelsync::notifs {

/// The public cloud's identity platform, the authority when none is set.
inline constexpr std::string_view kDefaultAuthorityHost = "https://login.microsoftonline.com";
/// The scope of a token for a Workflows HTTP trigger restricted to the
/// tenant's users: the trigger's audience is the Power Automate service,
/// https://service.flow.microsoft.com/ (its trailing slash included), and a
/// client credentials token asks for that resource's "/.default" scope.
inline constexpr std::string_view kWorkflowsScope = "https://service.flow.microsoft.com//.default";

/// The app registration the token is asked with, and where.
struct TenantAuth {
  std::string tenant;         // the tenant's id or domain
  std::string client_id;      // the app registration's application (client) id
  std::string client_secret;  // one of its client secrets
  std::string authority;      // "https://login.microsoftonline.com", no trailing "/"
};

/// <authority>/<tenant>/oauth2/v2.0/token
std::string TenantTokenUrl(const TenantAuth& auth);
/// client_id=..&client_secret=..&scope=..&grant_type=client_credentials
std::string TenantTokenRequestBody(const TenantAuth& auth);

/// Why no token came: `answered` false when no answer arrived (the transport's
/// text), true when the identity platform refused or answered something that
/// holds no token (`lines`: the error lines to log, no secret in them).
struct TenantTokenFailure {
  bool answered = false;
  std::string text;
  std::vector<std::string> lines;
};

/// Asks the token with `client` (oauth::RequestToken: the answer held to
/// limits::kMaxTokenAnswerBytes, a token with a control character refused).
/// Returns the access token, or the failure. Logs nothing; no text of the
/// failure holds the secret or a token.
Result<std::string, TenantTokenFailure> RequestTenantToken(HttpClient& client,
                                                           const TenantAuth& auth);

/// The line that tells a refused token request, from its body as
/// oauth::MaskTokenAnswer shows it: "<error>: <error_description>" of the
/// identity platform's JSON error, else that masked body.
std::string TenantTokenRefusal(std::string_view shown_body);

}  // namespace kestrelsync::notifs
