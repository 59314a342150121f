#include "pano/api.hpp"

#include <fmt/format.h>

#include "core/url.hpp"
#include "core/xml.hpp"

namespace kestrelsync::pano {

namespace {

HttpRequest ApiPost(const Server& server, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("https://{}/api/", server.panoHost);
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  request.body = std::move(body);
  return request;
}

// A key is sent in a header line; a line break or other control byte in it
// would let it add header lines of its own.
bool FitsInHeader(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The reader of a key-generation answer, shared by the network path and the
// in-memory one so that both read an answer alike.
xml::StreamReader KeyReader(std::string& key) {
  return xml::StreamReader({"response", "result", "key"},
                           [&key](const xml::Element& element) { key = element.text; });
}

}  // namespace

HttpRequest PanKeygenRequest(const Server& server, std::string_view user,
                             std::string_view password) {
  return ApiPost(server,
                 url::EncodeForm({{"type", "keygen"}, {"user", user}, {"password", password}}));
}

HttpRequest PanCommandRequest(const Server& server, std::string_view reqType,
                              std::string_view reqCmd) {
  HttpRequest request = ApiPost(server, url::EncodeForm({{"type", reqType}, {"cmd", reqCmd}}));
  // libcurl drops a header written "Name: " with nothing after it; "Name;"
  // is its way of sending one with an empty value, so an empty key still
  // reaches the server as an empty key.
  request.headers.push_back(server.panoTokenKey.empty() ? std::string("X-PAN-KEY;")
                                                        : "X-PAN-KEY: " + server.panoTokenKey);
  return request;
}

Status requestPan(Server& server, std::string_view reqType, std::string_view reqCmd,
                  const BodySink& sink) {
  HttpRequest request = PanCommandRequest(server, reqType, reqCmd);
  if (!FitsInHeader(server.panoTokenKey)) {
    return Fail(fmt::format("{} \"{}\": not sent, the API key holds a control character",
                            request.method, request.url));
  }
  HttpResult result = server.http.Send(request, sink);
  if (!result.ok()) return Fail(std::move(result.error));
  return Ok();
}

Result<std::string> GetTokenKey(Server& server, std::string_view user, std::string_view password) {
  std::string key;
  xml::StreamReader reader = KeyReader(key);
  // A body that has gone bad is still read to its end, so the kept-alive
  // connection stays usable for the commands that follow.
  HttpResult result =
      server.http.Send(PanKeygenRequest(server, user, password), [&reader](std::string_view chunk) {
        // A refusal is kept by the reader and given back by Finish.
        static_cast<void>(reader.Feed(chunk));
        return true;
      });
  if (!result.ok()) return Fail(std::move(result.error));
  if (Status read = reader.Finish(); !read.ok()) return Fail(std::move(read).error());
  return key;
}

Result<std::string> DecodeKeyAnswer(std::string_view answer) {
  std::string key;
  xml::StreamReader reader = KeyReader(key);
  static_cast<void>(reader.Feed(answer));
  if (Status read = reader.Finish(); !read.ok()) return Fail(std::move(read).error());
  return key;
}

}  // namespace kestrelsync::pano
