#include "crm/oauth.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/json_depth.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {
namespace {

// The hosts that log in users of every org. The client credentials flow needs
// to know the org before it can find the run-as user, so they refuse it.
constexpr std::string_view kGenericLoginHosts[] = {"login.salesforce.com", "test.salesforce.com"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "https://host[:port]" of an https URL (the scheme written in lower case).
Result<std::string> HttpsOrigin(std::string_view text) {
  Result<url::UrlParts> parts = url::Parse(text);
  if (!parts.ok() || lower(parts->scheme) != "https") return Fail("not an https URL");
  parts->scheme = "https";
  return url::Origin(*parts);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

bool IsTokenName(std::string_view name) {
  return name == "access_token" || name == "refresh_token";
}

// The text of a JSON string's content (between its quotes) with its escapes
// read, as far as a member name needs: \uXXXX below U+0080 and the one-letter
// escapes. Anything else stays as written, and cannot spell a token's name.
std::string JsonStringText(std::string_view content) {
  std::string text;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\\' || i + 1 >= content.size()) {
      text += content[i];
      continue;
    }
    const char e = content[++i];
    if (e == 'u' && i + 4 < content.size()) {
      unsigned code = 0;
      bool hex = true;
      for (size_t k = 1; k <= 4; ++k) {
        const char h = content[i + k];
        code <<= 4;
        if (h >= '0' && h <= '9') {
          code |= static_cast<unsigned>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
          code |= static_cast<unsigned>(h - 'a' + 10);
        } else if (h >= 'A' && h <= 'F') {
          code |= static_cast<unsigned>(h - 'A' + 10);
        } else {
          hex = false;
        }
      }
      if (hex && code < 0x80) {
        text += static_cast<char>(code);
        i += 4;
        continue;
      }
      text += '\\';
      text += e;
      continue;
    }
    text += e;
  }
  return text;
}

// The end of a JSON string whose opening quote is at `open`: the index of its
// closing quote, or the body's size when it has none.
size_t JsonStringEnd(std::string_view body, size_t open) {
  for (size_t i = open + 1; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '"') {
      return i;
    }
  }
  return body.size();
}

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The values of the token members of a JSON body, whatever escapes spell
// their names or fill their values, replaced by "***". A hand-written scan,
// linear in the body: a regular expression over an answer of megabytes
// recurses as deep as its longest match.
std::string MaskTokenMembers(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const size_t open = body.find('"', i);
    if (open == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    const size_t close = JsonStringEnd(body, open);
    const size_t after = close < body.size() ? close + 1 : close;
    out.append(body.substr(i, after - i));
    i = after;
    if (!IsTokenName(JsonStringText(body.substr(open + 1, close - open - 1)))) continue;
    size_t at = i;
    while (at < body.size() && IsJsonBlank(body[at])) ++at;
    if (at >= body.size() || body[at] != ':') continue;
    ++at;
    while (at < body.size() && IsJsonBlank(body[at])) ++at;
    out.append(body.substr(i, at - i));
    if (at < body.size() && body[at] == '"') {
      const size_t value_end = JsonStringEnd(body, at);
      out += "\"***";
      if (value_end < body.size()) out += '"';
      i = value_end < body.size() ? value_end + 1 : value_end;
    } else {
      // Not a string: everything up to the next member or the object's end.
      size_t end = at;
      while (end < body.size() && body[end] != ',' && body[end] != '}' && body[end] != ']') ++end;
      out += "***";
      i = end;
    }
  }
  return out;
}

// The values of access_token=... and refresh_token=... as a form-encoded
// body (or an error text quoting one) carries them, up to the next "&",
// blank or quote, replaced by "***".
std::string MaskTokenParameters(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t found = std::string_view::npos, name_size = 0;
    for (std::string_view name : {"access_token=", "refresh_token="}) {
      const size_t at = body.find(name, i);
      if (at < found) {
        found = at;
        name_size = name.size();
      }
    }
    if (found == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    size_t end = found + name_size;
    out.append(body.substr(i, end - i));
    while (end < body.size() && body[end] != '&' && body[end] != '"' &&
           !std::isspace(static_cast<unsigned char>(body[end]))) {
      end += body[end] == '\\' && end + 1 < body.size() ? 2 : 1;
    }
    if (end > body.size()) end = body.size();
    out += "***";
    i = end;
  }
  return out;
}

}  // namespace

std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret) {
  return url::EncodeForm({{"grant_type", "client_credentials"},
                          {"client_id", client_id},
                          {"client_secret", client_secret}});
}

Status CheckClientLoginUrl(std::string_view base_url) {
  Result<url::UrlParts> parts = url::Parse(base_url);
  const std::string shown = url::MaskSecrets(base_url);
  if (!parts.ok() || lower(parts->scheme) != "https") {
    return Fail("client credentials are only sent over https, not to " + shown);
  }
  std::string host = lower(parts->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view generic : kGenericLoginHosts) {
    if (host == generic) {
      return Fail(
          "client credentials need the org's own domain as login URL "
          "(https://<domain>.my.salesforce.com), not " +
          shown);
    }
  }
  return Ok();
}

Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  // A parse error's "last read" part would quote the token of an answer cut
  // short.
  Result<nlohmann::json> answer = ParseJson(body, JsonErrorDetail::kWithoutContent);
  if (!answer.ok()) return Fail("token answer is not JSON: " + answer.error());
  if (!answer->is_object()) return Fail("token answer is not a JSON object");
  std::string token = TextMember(*answer, "access_token");
  std::string instance = TextMember(*answer, "instance_url");
  if (token.empty()) return Fail("token answer holds no access_token");
  if (HasControlCharacter(token)) {
    return Fail("token answer holds an access token with a control character");
  }
  if (instance.empty()) return Fail("token answer holds no instance_url");
  // The token goes, as a bearer header, to whatever the answer names: only
  // over https.
  Result<std::string> origin = HttpsOrigin(instance);
  if (!origin.ok()) {
    return Fail("token answer names an instance that is not an https URL: " +
                url::MaskSecrets(instance));
  }
  return TokenAnswer{.access_token = std::move(token), .instance_url = std::move(origin).value()};
}

CrmError ParseTokenError(long status, std::string_view body) {
  Result<nlohmann::json> answer = ParseJson(body);
  if (!answer.ok() || !answer->is_object() || !answer->contains("error") ||
      !(*answer)["error"].is_string()) {
    return ParseCrmError(status, body);
  }
  return StatedError(status, (*answer)["error"].get<std::string>(),
                     TextMember(*answer, "error_description"));
}

std::string MaskTokenAnswer(std::string_view body, std::string_view client_secret) {
  std::string shown = MaskTokenMembers(body);
  shown = MaskTokenParameters(shown);
  if (!client_secret.empty()) {
    ReplaceAll(shown, client_secret, "***");
    ReplaceAll(shown, url::QueryEscape(client_secret), "***");
    std::string escaped = json::StringLiteral(client_secret);
    ReplaceAll(shown, std::string_view(escaped).substr(1, escaped.size() - 2), "***");
  }
  return shown;
}

CrmResult<TokenAnswer> ReadTokenResult(const HttpResult& result, std::string_view secret) {
  return ReadLoginResult<TokenAnswer>(
      result, [secret](std::string_view body) { return MaskTokenAnswer(body, secret); },
      [](long status, std::string_view body) { return ParseTokenError(status, body); },
      [](std::string_view body) { return DecodeTokenAnswer(body); });
}

HttpRequest TokenRequest(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = std::move(body);
  request.max_body_bytes = limits::kMaxTokenAnswerBytes;
  request.body_kind = "token answer";
  return request;
}

CrmStatus CrmSession::OpenClientSession(std::string_view client_secret) {
  if (Status fit = CheckClientLoginUrl(base_url_); !fit.ok()) {
    ClientLine({fit.error()});
    return Fail(PlainError(std::move(fit).error()));
  }

  const HttpRequest request = TokenRequest(base_url_ + std::string(kTokenPath),
                                           TokenRequestBody(client_id_, client_secret));
  CrmResult<TokenAnswer> answer = ReadTokenResult(http_.Send(request), client_secret);
  if (!answer.ok()) return Fail(std::move(answer).error());
  const std::string host = answer->instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer->instance_url), std::move(answer->access_token), "");
  ClientLine({"Client", client_id_, "authenticated on", host + "."});
  return {};
}

}  // namespace kestrelsync::crm
