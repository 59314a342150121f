// Access to the management server's XML API.
//
// Every request is a POST to https://<host>/api/ with a form-encoded body, so
// that no password, key or command travels in a URL (which servers and proxies
// record) and every value reaches the server as written, whatever characters
// it holds. Commands carry the API key in the X-PAN-KEY header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/limits.hpp"
#include "core/result.hpp"

namespace kestrelsync::pano {

/// The management server as the run sees it: its host (name[:port]), the API
/// key, and the one client whose kept-alive connection every request shares.
struct Server {
  std::string panoHost;
  std::string panoTokenKey;
  HttpClient http;
};

/// Asks the server for an API key with a user name and password. Returns the
/// key; or the error text (no secret in it) when no answer arrives, it cannot
/// be read, it is not a well-formed UTF-8 `response` document, or it carries
/// no key (a refusal: the text then quotes the server's own message, such as
/// "Invalid Credential", when it gives one). Logs nothing.
Result<std::string> GetTokenKey(Server& server, std::string_view user, std::string_view password);

/// The message a management server's error answer carries (`result/msg` or
/// `msg` under the root, its `line` elements joined by spaces), control
/// characters replaced by spaces and cut to limits::kMaxServerMessageBytes; "" when
/// the answer holds none or does not decode.
std::string ServerMessage(std::string_view answer);

/// Reads a key-generation answer held in memory exactly as GetTokenKey reads
/// the one it receives. Returns the key ("" when the answer carries none), or
/// the reader's error when the document does not decode. Logs nothing.
Result<std::string> DecodeKeyAnswer(std::string_view answer);

/// Sends one API request of the given type and command, authenticated by the
/// server's key, handing the answer body to `sink` as it arrives (the whole
/// body, whatever the HTTP status). Returns the HTTP status when the whole
/// answer arrived, or the transport error (no secret in it). Logs nothing.
Result<long> requestPan(Server& server, std::string_view reqType, std::string_view reqCmd,
                        const BodySink& sink);

/// requestPan with the transport's whole outcome (status, transport error,
/// Retry-After), for a caller that decides on another try. Fails only when the
/// request could not be sent at all.
Result<HttpResult> SendPanRequest(Server& server, std::string_view reqType, std::string_view reqCmd,
                                  const BodySink& sink);

/// Why a read of the management server that ended this way is worth another
/// try: the connection failed in a transient way, or the server answered
/// with status 5xx or 429. std::nullopt when another try would fare no
/// better (an answer refused by the job's own limits among them).
struct RetryCause {
  std::string text;
  long long retry_after = -1;
};
std::optional<RetryCause> TransientFailure(const HttpResult& result);

/// The request requestPan sends, built in one place so tests can compare it.
HttpRequest PanCommandRequest(const Server& server, std::string_view reqType,
                              std::string_view reqCmd);
/// The request GetTokenKey sends.
HttpRequest PanKeygenRequest(const Server& server, std::string_view user,
                             std::string_view password);

}  // namespace kestrelsync::pano
