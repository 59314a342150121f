#include "core/oauth_token.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kestrelsync::oauth {
namespace {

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
      const std::optional<uint32_t> code = json::ReadHex4(content.substr(i + 1, 4));
      if (code && *code < 0x80) {
        text += static_cast<char>(*code);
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

HttpRequest TokenRequest(std::string url, std::string body, std::string shown_url) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = std::move(body);
  request.shown_url = std::move(shown_url);
  request.max_body_bytes = limits::kMaxTokenAnswerBytes;
  request.body_kind = "token answer";
  return request;
}

Result<Token> DecodeTokenAnswer(std::string_view body) {
  // A parse error's "last read" part would quote the token of an answer cut
  // short.
  Result<nlohmann::json> answer = json::Parse(body, json::ErrorDetail::kWithoutContent);
  if (!answer.ok()) return Fail("token answer is not JSON: " + answer.error());
  if (!answer->is_object()) return Fail("token answer is not a JSON object");
  std::string token = json::TextMember(*answer, "access_token");
  if (token.empty()) return Fail("token answer holds no access_token");
  // The token goes into a header line of every request that follows.
  if (text::HasControlCharacter(token)) {
    return Fail("token answer holds an access token with a control character");
  }
  return Token{
      .access_token = std::move(token), .answer = std::move(answer).value(), .cut_short = {}};
}

std::optional<TokenError> ReadTokenError(std::string_view body) {
  Result<nlohmann::json> answer = json::Parse(body, json::ErrorDetail::kLimitOnly);
  if (!answer.ok() || !answer->is_object()) return std::nullopt;
  auto error = answer->find("error");
  if (error == answer->end() || !error->is_string()) return std::nullopt;
  return TokenError{.error = error->get<std::string>(),
                    .description = json::TextMember(*answer, "error_description")};
}

std::string MaskTokenAnswer(std::string_view body, std::string_view secret) {
  std::string shown = MaskTokenParameters(MaskTokenMembers(body));
  if (!secret.empty()) {
    text::ReplaceAll(shown, secret, "***");
    text::ReplaceAll(shown, url::QueryEscape(secret), "***");
    const std::string escaped = json::StringLiteral(secret);
    text::ReplaceAll(shown, std::string_view(escaped).substr(1, escaped.size() - 2), "***");
  }
  return shown;
}

Result<Token, TokenFailure> RequestToken(HttpClient& http, const HttpRequest& request,
                                         std::string_view secret) {
  HttpResult result = http.Send(request);
  if (!result.responded()) {
    const std::string shown =
        request.shown_url.empty() ? url::MaskSecrets(request.url) : request.shown_url;
    return Fail(TokenFailure{
        .stage = TokenFailure::Stage::kNoAnswer,
        .status = 0,
        .text = result.error.empty() ? fmt::format("{} \"{}\": no answer", request.method, shown)
                                     : std::move(result.error),
        .cut_short = {}});
  }
  if (result.status != 200) {
    return Fail(TokenFailure{.stage = TokenFailure::Stage::kRefused,
                             .status = result.status,
                             .text = MaskTokenAnswer(result.body, secret),
                             .cut_short = std::move(result.error)});
  }
  Result<Token> token = DecodeTokenAnswer(result.body);
  if (!token.ok()) {
    return Fail(TokenFailure{.stage = TokenFailure::Stage::kUnreadable,
                             .status = result.status,
                             .text = std::move(token).error(),
                             .cut_short = std::move(result.error)});
  }
  token->cut_short = std::move(result.error);
  return std::move(token).value();
}

}  // namespace kestrelsync::oauth
