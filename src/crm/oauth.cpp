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

// "https://host[:port]" of an https URL; std::nullopt for any other.
std::optional<std::string> httpsOrigin(std::string_view text) {
  std::optional<url::UrlParts> parts = url::Parse(text);
  if (!parts || lower(parts->scheme) != "https") return std::nullopt;
  std::string origin = "https://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
}

// nlohmann's parse errors end with "; last read: '...'", the bytes read last:
// in a token answer cut short, those would be the token itself.
std::string jsonErrorWithoutContent(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (size_t last = text.find("; last read:"); last != std::string::npos) text.resize(last);
  return text;
}

std::optional<nlohmann::json> parseObject(std::string_view body, std::string* error) {
  if (std::string deep = json::DepthError(body); !deep.empty()) {
    *error = "token answer is not JSON: " + deep;
    return std::nullopt;
  }
  try {
    nlohmann::json value = nlohmann::json::parse(body);
    if (!value.is_object()) {
      *error = "token answer is not a JSON object";
      return std::nullopt;
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    *error = "token answer is not JSON: " + jsonErrorWithoutContent(e);
    return std::nullopt;
  }
}

std::string textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

bool isTokenName(std::string_view name) {
  return name == "access_token" || name == "refresh_token";
}

// The text of a JSON string's content (between its quotes) with its escapes
// read, as far as a member name needs: \uXXXX below U+0080 and the one-letter
// escapes. Anything else stays as written, and cannot spell a token's name.
std::string jsonStringText(std::string_view content) {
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
size_t jsonStringEnd(std::string_view body, size_t open) {
  for (size_t i = open + 1; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '"') {
      return i;
    }
  }
  return body.size();
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The values of the token members of a JSON body, whatever escapes spell
// their names or fill their values, replaced by "***". A hand-written scan,
// linear in the body: a regular expression over an answer of megabytes
// recurses as deep as its longest match.
std::string maskTokenMembers(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const size_t open = body.find('"', i);
    if (open == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    const size_t close = jsonStringEnd(body, open);
    const size_t after = close < body.size() ? close + 1 : close;
    out.append(body.substr(i, after - i));
    i = after;
    if (!isTokenName(jsonStringText(body.substr(open + 1, close - open - 1)))) continue;
    size_t at = i;
    while (at < body.size() && isJsonBlank(body[at])) ++at;
    if (at >= body.size() || body[at] != ':') continue;
    ++at;
    while (at < body.size() && isJsonBlank(body[at])) ++at;
    out.append(body.substr(i, at - i));
    if (at < body.size() && body[at] == '"') {
      const size_t value_end = jsonStringEnd(body, at);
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
std::string maskTokenParameters(std::string_view body) {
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

std::string ClientLoginRefusal(std::string_view base_url) {
  std::optional<url::UrlParts> parts = url::Parse(base_url);
  const std::string shown = url::MaskSecrets(base_url);
  if (!parts || lower(parts->scheme) != "https") {
    return "client credentials are only sent over https, not to " + shown;
  }
  std::string host = lower(parts->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view generic : kGenericLoginHosts) {
    if (host == generic) {
      return "client credentials need the org's own domain as login URL "
             "(https://<domain>.my.salesforce.com), not " +
             shown;
    }
  }
  return "";
}

TokenAnswer DecodeTokenAnswer(std::string_view body) {
  std::string error;
  std::optional<nlohmann::json> answer = parseObject(body, &error);
  if (!answer) return TokenAnswer{.access_token = {}, .instance_url = {}, .error = error};
  std::string token = textMember(*answer, "access_token");
  std::string instance = textMember(*answer, "instance_url");
  if (token.empty()) error = "token answer holds no access_token";
  if (error.empty() && HasControlCharacter(token)) {
    error = "token answer holds an access token with a control character";
  }
  if (error.empty() && instance.empty()) error = "token answer holds no instance_url";
  // The token goes, as a bearer header, to whatever the answer names: only
  // over https.
  std::optional<std::string> origin = httpsOrigin(instance);
  if (error.empty() && !origin) {
    error =
        "token answer names an instance that is not an https URL: " + url::MaskSecrets(instance);
  }
  if (!error.empty()) return TokenAnswer{.access_token = {}, .instance_url = {}, .error = error};
  return TokenAnswer{.access_token = std::move(token), .instance_url = *origin, .error = {}};
}

CrmError ParseTokenError(long status, std::string_view body) {
  nlohmann::json answer = json::DepthError(body).empty()
                              ? nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false)
                              : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_string()) {
    return ParseCrmError(status, body);
  }
  std::string code = answer["error"].get<std::string>();
  std::string message = textMember(answer, "error_description");
  return CrmError{
      .text = fmt::format("{} Error. http code: {} Error Message:  {} Error Code: {}", kClientTag,
                          status, message, code),
      .status = status,
      .code = std::move(code),
      .message = std::move(message),
  };
}

std::string MaskTokenAnswer(std::string_view body, std::string_view client_secret) {
  std::string shown = maskTokenMembers(body);
  shown = maskTokenParameters(shown);
  if (!client_secret.empty()) {
    replaceAll(shown, client_secret, "***");
    replaceAll(shown, url::QueryEscape(client_secret), "***");
    std::string escaped = json::Quote(client_secret);
    replaceAll(shown, std::string_view(escaped).substr(1, escaped.size() - 2), "***");
  }
  return shown;
}

std::optional<CrmError> CrmSession::OpenClientSession(std::string_view client_secret) {
  auto clientLine = [](std::initializer_list<std::string_view> parts) {
    log::ClientLine(kClientTag, parts);
  };
  auto plainError = [](std::string text, long status) {
    return CrmError{.text = std::move(text), .status = status, .code = {}, .message = {}};
  };
  if (std::string refusal = ClientLoginRefusal(base_url_); !refusal.empty()) {
    clientLine({refusal});
    return plainError(std::move(refusal), 0);
  }

  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(kTokenPath);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = TokenRequestBody(client_id_, client_secret);
  request.max_body_bytes = limits::kMaxTokenAnswerBytes;
  request.body_kind = "token answer";
  HttpResult result = http_.Send(request);

  if (!result.responded()) {
    clientLine({"error occurred submitting request,", result.error});
    return plainError(result.error, 0);
  }
  if (result.status != 200) {
    clientLine({"request failed,", std::to_string(result.status)});
    std::string shown_body = MaskTokenAnswer(result.body, client_secret);
    clientLine({"Failed resp.body: ", shown_body});
    return ParseTokenError(result.status, shown_body);
  }
  if (!result.ok()) clientLine({"error occurred reading response data,", result.error});

  TokenAnswer answer = DecodeTokenAnswer(result.body);
  if (!answer.error.empty()) {
    clientLine({"error occurred parsing login response,", answer.error});
    return plainError(std::move(answer.error), result.status);
  }
  const std::string host = answer.instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer.instance_url), std::move(answer.access_token), "");
  clientLine({"Client", client_id_, "authenticated on", host + "."});
  return std::nullopt;
}

}  // namespace kestrelsync::crm
