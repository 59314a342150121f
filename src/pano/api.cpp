#include "pano/api.hpp"

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/text.hpp"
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

Result<HttpResult> SendPanRequest(Server& server, std::string_view reqType, std::string_view reqCmd,
                                  const BodySink& sink) {
  HttpRequest request = PanCommandRequest(server, reqType, reqCmd);
  // The key is sent in a header line: a line break or other control byte in
  // it would let it add header lines of its own.
  if (text::HasControlCharacter(server.panoTokenKey)) {
    return Fail(fmt::format("{} \"{}\": not sent, the API key holds a control character",
                            request.method, request.url));
  }
  return server.http.Send(request, sink);
}

Result<long> requestPan(Server& server, std::string_view reqType, std::string_view reqCmd,
                        const BodySink& sink) {
  Result<HttpResult> result = SendPanRequest(server, reqType, reqCmd, sink);
  if (!result.ok()) return Fail(std::move(result).error());
  if (!result->ok()) return Fail(std::move(result->error));
  return result->status;
}

std::optional<RetryCause> TransientFailure(const HttpResult& result) {
  if (result.status >= 500 || result.status == 429) {
    return RetryCause{.text = fmt::format("HTTP status {}", result.status),
                      .retry_after = result.retry_after};
  }
  if (!result.ok() && result.transient) return RetryCause{.text = result.error, .retry_after = -1};
  return std::nullopt;
}

namespace {

// Why one try of the key request brought no key, and whether another try may
// fare better.
struct KeyTryFailure {
  std::string text;
  std::optional<RetryCause> again;
};

// One try of the key request: the key, or why there is none.
Result<std::string, KeyTryFailure> TryTokenKey(Server& server, const HttpRequest& request) {
  std::string key;
  std::string head;
  xml::StreamReader reader = KeyReader(key);
  // A body that has gone bad is still read to its end, so the kept-alive
  // connection stays usable for the commands that follow; but not past a
  // bound, since the end may never come.
  size_t discarded = 0;
  HttpResult result =
      server.http.Send(request, [&reader, &head, &discarded](std::string_view chunk) {
        if (head.size() < limits::kMaxRefusalHeadBytes) {
          head.append(chunk.substr(0, limits::kMaxRefusalHeadBytes - head.size()));
        }
        if (reader.Feed(chunk).ok()) return true;
        discarded += chunk.size();
        return discarded <= limits::kMaxDiscardedBytes;
      });
  auto failed = [&result](std::string text) {
    return Fail(KeyTryFailure{.text = std::move(text), .again = TransientFailure(result)});
  };
  // The reader's refusal says more than the transfer it cut short.
  if (!reader.error().empty()) return failed(reader.error());
  if (!result.ok()) return failed(result.error);
  if (Status read = reader.Finish(); !read.ok()) return failed(std::move(read).error());
  // Without a key every command would be refused, and the run would pass for
  // one of a server that manages no firewall.
  if (key.empty()) {
    const std::string message = ServerMessage(head);
    return failed(fmt::format("{} \"{}\": no API key in the answer (HTTP status {}){}{}",
                              request.method, url::MaskSecrets(request.url), result.status,
                              message.empty() ? "" : ": ", message));
  }
  return key;
}

}  // namespace

Result<std::string> GetTokenKey(Server& server, std::string_view user, std::string_view password) {
  const HttpRequest request = PanKeygenRequest(server, user, password);
  Retrier retrier(server.http.options().retries, "key request");
  for (;;) {
    Result<std::string, KeyTryFailure> key = TryTokenKey(server, request);
    if (key.ok()) return std::move(key).value();
    const std::optional<RetryCause>& again = key.error().again;
    if (!again || !retrier.Again(again->text, again->retry_after)) {
      return Fail(std::move(key).error().text);
    }
  }
}

std::string ServerMessage(std::string_view answer) {
  std::string message;
  const Status read =
      xml::ReadDocument(answer, {"response"}, [&message](const xml::Element& response) {
        const xml::Element* msg = response.Find({"result", "msg"});
        if (msg == nullptr) msg = response.Find({"msg"});
        if (msg == nullptr) return;
        message = msg->text;
        for (const xml::Element& line : msg->children) {
          if (line.name != "line") continue;
          if (!message.empty()) message += ' ';
          message += line.text;
        }
      });
  if (!read.ok()) return "";
  for (char& c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  const size_t first = message.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  message.erase(0, first);
  message.erase(message.find_last_not_of(' ') + 1);
  if (message.size() > limits::kMaxServerMessageBytes) {
    // Cut on a character boundary: never inside a UTF-8 sequence.
    size_t cut = limits::kMaxServerMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    message += "...";
  }
  return message;
}

Result<std::string> DecodeKeyAnswer(std::string_view answer) {
  std::string key;
  xml::StreamReader reader = KeyReader(key);
  static_cast<void>(reader.Feed(answer));
  if (Status read = reader.Finish(); !read.ok()) return Fail(std::move(read).error());
  return key;
}

}  // namespace kestrelsync::pano
