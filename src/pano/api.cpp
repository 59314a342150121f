#include "pano/api.hpp"

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/log.hpp"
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
  HttpRequest request = ApiPost(
      server, url::EncodeForm({{"type", "keygen"}, {"user", user}, {"password", password}}));
  request.max_body_bytes = limits::kMaxKeyAnswerBytes;
  request.body_kind = "key answer";
  return request;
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

std::string requestPan(Server& server, std::string_view reqType, std::string_view reqCmd,
                       const BodySink& sink) {
  HttpRequest request = PanCommandRequest(server, reqType, reqCmd);
  if (!FitsInHeader(server.panoTokenKey)) {
    return fmt::format("{} \"{}\": not sent, the API key holds a control character", request.method,
                       request.url);
  }
  return server.http.Send(request, sink).error;
}

std::string GetTokenKey(Server& server, std::string_view user, std::string_view password) {
  std::string key;
  xml::StreamReader reader = KeyReader(key);
  // A body that has gone bad is still read to its end, so the kept-alive
  // connection stays usable for the commands that follow; but not past a
  // bound, since the end may never come.
  size_t discarded = 0;
  HttpResult result = server.http.Send(PanKeygenRequest(server, user, password),
                                       [&reader, &discarded](std::string_view chunk) {
                                         if (reader.Feed(chunk)) return true;
                                         discarded += chunk.size();
                                         return discarded <= limits::kMaxDiscardedBytes;
                                       });
  // The reader's refusal says more than the transfer it cut short.
  if (!reader.error().empty()) log::Fatal(reader.error());
  if (!result.error.empty()) log::Fatal(result.error);
  if (!reader.Finish()) log::Fatal(reader.error());
  return key;
}

KeyAnswer DecodeKeyAnswer(std::string_view answer) {
  KeyAnswer decoded;
  xml::StreamReader reader = KeyReader(decoded.key);
  reader.Feed(answer);
  if (!reader.Finish()) return KeyAnswer{.key = {}, .error = reader.error()};
  return decoded;
}

}  // namespace kestrelsync::pano
