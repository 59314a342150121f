// The pieces of the OAuth 2.0 client credentials login that CrmSession's
// OpenClientSession is made of: the token request, its answer, and how a
// refused answer may be shown.
#pragma once

#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/result.hpp"
#include "crm/error.hpp"

namespace kestrelsync::crm {

/// The token endpoint's path under the login endpoint.
inline constexpr std::string_view kTokenPath = "/services/oauth2/token";

/// The form body of a client credentials token request, every value
/// form-encoded: grant_type=client_credentials&client_id=..&client_secret=..
std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret);

/// Whether a client secret may be sent to this login endpoint. Returns Ok when
/// the endpoint is fit (https, and not one of the generic login hosts, which
/// know no client credentials flow: only the org's own domain does), or the
/// refusal: the text of the client line that says so.
Status CheckClientLoginUrl(std::string_view base_url);

/// The parts of a token answer a session keeps.
struct TokenAnswer {
  std::string access_token;
  std::string instance_url;  // "https://host[:port]", without path
};

/// Reads a 200 token answer's body. Returns the access token and the instance
/// URL, or the reason when the body is not a JSON object, has no access_token
/// or instance_url text, or names an instance that is not an https URL. The
/// reason never quotes the body. Logs nothing.
Result<TokenAnswer> DecodeTokenAnswer(std::string_view body);

/// The error of a token request refused with `status` and `body` (the body
/// as it may be shown): for an OAuth error object {"error", "error_description"}
/// the text is "[crm] Error. http code: S Error Message:  D Error Code: E";
/// any other body is read as ParseCrmError reads it.
CrmError ParseTokenError(long status, std::string_view body);

/// A token answer's body as it may be printed: the values of access_token and
/// refresh_token replaced by "***", and the client secret (as sent, and
/// form-encoded) wherever the body echoes it.
std::string MaskTokenAnswer(std::string_view body, std::string_view client_secret);

/// Reads what the token endpoint gave back to a login request, of either
/// kind, and writes the client lines that tell it: no answer, a refusal (its
/// body shown as MaskTokenAnswer shows it, with `secret` the credential the
/// request carried), a transfer cut short, an answer that does not decode.
/// Returns the token and the instance, or the error of the failed login.
CrmResult<TokenAnswer> ReadTokenResult(const HttpResult& result, std::string_view secret);

}  // namespace kestrelsync::crm
