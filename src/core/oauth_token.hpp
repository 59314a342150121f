// The OAuth 2.0 token request every token login of the job makes (the CRM's
// client credentials and JWT bearer logins, the chat's tenant token): the
// request with its bounded answer, the answer read under the JSON nesting
// guard, the token checked before it goes into a header, and a refusal shown
// with every token and the secret masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/result.hpp"

namespace kestrelsync::oauth {

/// The POST of a token request to `url` with its form `body`, its answer held
/// to limits::kMaxTokenAnswerBytes ("the token answer passed its limit of N
/// bytes"); `shown_url` as HttpRequest has it ("": the URL with its secrets
/// masked).
HttpRequest TokenRequest(std::string url, std::string body, std::string shown_url = "");

/// A granted token, and the whole answer for the members a service adds.
struct Token {
  std::string access_token;
  nlohmann::json answer;  // a JSON object
  /// The transport's error when the answer arrived cut short but still
  /// decoded; "" otherwise.
  std::string cut_short;
};

/// Reads a 200 token answer's body. Returns the token, or why the body holds
/// none: "token answer is not JSON: <why>" (never quoting the body), "token
/// answer is not a JSON object", "token answer holds no access_token", "token
/// answer holds an access token with a control character". Logs nothing.
Result<Token> DecodeTokenAnswer(std::string_view body);

/// The error object of a refused token request, {"error", "error_description"}.
struct TokenError {
  std::string error;
  std::string description;  // "" when absent
};

/// Reads a refusal's body; std::nullopt when it is not an OAuth error object
/// (no JSON object with an "error" text).
std::optional<TokenError> ReadTokenError(std::string_view body);

/// A token answer's body as it may be printed: the values of access_token and
/// refresh_token (as JSON members, whatever escapes spell them, or as form
/// parameters) replaced by "***", and `secret` (as sent, form-encoded, and
/// JSON-escaped) wherever the body echoes it. A linear scan.
std::string MaskTokenAnswer(std::string_view body, std::string_view secret);

/// Why a token request brought no token.
struct TokenFailure {
  enum class Stage {
    kNoAnswer,    // `text`: the transport's error
    kRefused,     // a status other than 200; `text`: the body, masked
    kUnreadable,  // `text`: why DecodeTokenAnswer refused the body
  };
  Stage stage = Stage::kNoAnswer;
  long status = 0;  // 0 when no answer arrived
  std::string text;
  /// The transport's error when the answer arrived cut short; "" otherwise.
  std::string cut_short;
};

/// Sends the request with `http` (a login is tried once, never retried) and
/// reads the answer: a 200 answer is decoded, even when it arrived cut short
/// (what arrived whole up to its limit is as good as a complete one; the cut
/// is told in `cut_short`). `secret` is the credential the request carried,
/// masked in a refusal's body. Returns the token, or the failure; no text of
/// either holds the secret or a token. Logs nothing.
Result<Token, TokenFailure> RequestToken(HttpClient& http, const HttpRequest& request,
                                         std::string_view secret);

}  // namespace kestrelsync::oauth
