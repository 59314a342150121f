// Access to the management server's XML API.
#pragma once

#include <string>
#include <string_view>

#include "core/http.hpp"

namespace kestrelsync::pano {

/// The management server as the run sees it: its host (name[:port]), the API
/// key, and the one client whose kept-alive connection every request shares.
struct Server {
  std::string panoHost;
  std::string panoTokenKey;
  HttpClient http;
};

/// Asks the server for an API key with a user name and password. Returns the
/// key, or "" when the answer carries none. Ends the process (fatal) when no
/// answer arrives, it cannot be read, or it is not a `response` document.
std::string GetTokenKey(Server& server, std::string_view user, std::string_view password);

/// Sends one API request of the given type and command, authenticated by the
/// server's key, handing the answer body to `sink` as it arrives. Returns the
/// transport error text, or "" when the whole answer arrived (whatever its
/// HTTP status). Logs nothing.
std::string requestPan(Server& server, std::string_view reqType, std::string_view reqCmd,
                       const BodySink& sink);

}  // namespace kestrelsync::pano
