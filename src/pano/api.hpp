// Access to the management server's XML API.
//
// Every request is a POST to https://<host>/api/ with a form-encoded body, so
// that no password, key or command travels in a URL (which servers and proxies
// record) and every value reaches the server as written, whatever characters
// it holds. Commands carry the API key in the X-PAN-KEY header.
#pragma once

#include <string>
#include <string_view>

#include "core/http.hpp"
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
/// key, "" when the answer carries none (whatever its status); or the error
/// (no secret in it) when no answer arrives, it cannot be read, or it is not a
/// well-formed UTF-8 `response` document. Logs nothing.
Result<std::string> GetTokenKey(Server& server, std::string_view user, std::string_view password);

/// Reads a key-generation answer held in memory exactly as GetTokenKey reads
/// the one it receives. Returns the key ("" when the answer carries none), or
/// the reader's error when the document does not decode. Logs nothing.
Result<std::string> DecodeKeyAnswer(std::string_view answer);

/// Sends one API request of the given type and command, authenticated by the
/// server's key, handing the answer body to `sink` as it arrives (the whole
/// body, whatever the HTTP status). Returns Ok when the whole answer arrived,
/// or the transport error (no secret in it). Logs nothing.
Status requestPan(Server& server, std::string_view reqType, std::string_view reqCmd,
                  const BodySink& sink);

/// The request requestPan sends, built in one place so tests can compare it.
HttpRequest PanCommandRequest(const Server& server, std::string_view reqType,
                              std::string_view reqCmd);
/// The request GetTokenKey sends.
HttpRequest PanKeygenRequest(const Server& server, std::string_view user,
                             std::string_view password);

}  // namespace kestrelsync::pano
