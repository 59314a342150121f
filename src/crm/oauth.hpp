// The pieces of the OAuth 2.0 client credentials login that CrmSession's
// OpenClientSession is made of: the token request, its answer, and how a
// refused answer may be shown.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

/// Reads a 200 token answer's body: oauth::DecodeTokenAnswer's token, and the
/// instance URL. Returns both, or the reason: oauth::DecodeTokenAnswer's, or
/// that the answer has no instance_url text or names an instance that is not
/// an https URL. The reason never quotes the body. Logs nothing.
Result<TokenAnswer> DecodeTokenAnswer(std::string_view body);

/// The error of a token request refused with `status` and `body` (the body
/// as it may be shown): for an OAuth error object {"error", "error_description"}
/// the text is "[crm] Error. http code: S Error Message:  D Error Code: E";
/// any other body is read as ParseCrmError reads it.
CrmError ParseTokenError(long status, std::string_view body);

/// Reads what a login endpoint gave back, for every kind of login, and writes
/// the client lines that tell it: no answer; a refusal, its body shown as
/// `shown` gives it and its error read by `refusal`; a transfer cut short (the
/// body is still decoded: an answer that arrived whole up to what the login
/// keeps is as good as a complete one); an answer `decode` cannot read.
/// Returns the decoded answer, or the error of the failed login.
template <typename Answer, typename Shown, typename Refusal, typename Decode>
CrmResult<Answer> ReadLoginResult(const HttpResult& result, Shown&& shown, Refusal&& refusal,
                                  Decode&& decode) {
  if (!result.responded()) {
    ClientLine({"error occurred submitting request,", result.error});
    return Fail(PlainError(result.error));
  }
  if (result.status != 200) {
    ClientLine({"request failed,", std::to_string(result.status)});
    const std::string shown_body = shown(result.body);
    ClientLine({"Failed resp.body: ", shown_body});
    return Fail(refusal(result.status, shown_body));
  }
  if (!result.ok()) ClientLine({"error occurred reading response data,", result.error});

  Result<Answer> answer = decode(result.body);
  if (!answer.ok()) {
    ClientLine({"error occurred parsing login response,", answer.error()});
    return Fail(PlainError(std::move(answer).error(), result.status));
  }
  return std::move(answer).value();
}

/// Sends a token login's request (oauth::TokenRequest) with `http` and
/// writes the client lines that tell what came back, as ReadLoginResult does
/// for the SOAP login: a refusal's body shown masked (oauth::MaskTokenAnswer,
/// with `secret` the credential the request carried) and read by
/// ParseTokenError; the answer read by DecodeTokenAnswer. Returns the decoded
/// answer, or the error of the failed login.
CrmResult<TokenAnswer> RequestCrmToken(HttpClient& http, const HttpRequest& request,
                                       std::string_view secret);

}  // namespace kestrelsync::crm
