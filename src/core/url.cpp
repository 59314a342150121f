/*
 * Encodes query and form values, splits absolute URLs and builds the forms of a URL that may be
 * shown or compared. Parse narrows string views step by step into parts; HttpsOrigin and MaskPath
 * both go through it and rebuild their result with Origin, which leaves out user info, path, query
 * and fragment. MaskSecrets scans the raw text instead, so it also handles text that Parse refuses
 * and keeps the rest as written. No function keeps state between calls.
 */
#include "core/url.hpp"

#include <array>
#include <cctype>

#include "core/text.hpp"

namespace kestrelsync::url {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF, and
// a byte of a UTF-8 sequence can be negative as a plain char.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// Query parameters whose values are rights of their own and never shown.
constexpr std::array<std::string_view, 6> kSecretParameters = {
    "password", "key", "sig", "client_secret", "access_token", "code"};

}  // namespace

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3 / 2);
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte comes first: "&" is 0x26 and becomes %26.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string EncodeForm(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least its "=", so an empty result can only mean that this is the first
    // one.
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

Result<UrlParts> Parse(std::string_view text) {
  const auto invalid = [] { return Fail("invalid URL"); };
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return invalid();
  UrlParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  if (std::isalpha(static_cast<unsigned char>(parts.scheme[0])) == 0) return invalid();
  for (unsigned char c : parts.scheme) {
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return invalid();
  }
  std::string_view rest = text.substr(colon + 3);
  // The authority is cut off before "@" and ":" are looked for, so that those characters in a path
  // or query cannot shift the host.
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last "@" counts, so user info that holds one itself is dropped whole.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (unsigned char c : authority) {
    if (c <= ' ' || c == 0x7f) return invalid();
  }
  size_t port_colon = std::string_view::npos;
  // Colons inside the brackets of an IPv6 address do not start a port: in "[::1]:9" only the one
  // right after "]" does.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return invalid();
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    parts.port = std::string(authority.substr(port_colon + 1));
    authority = authority.substr(0, port_colon);
    for (unsigned char c : parts.port) {
      if (std::isdigit(c) == 0) return invalid();
    }
  }
  if (authority.empty()) return invalid();
  parts.host = std::string(authority);
  const size_t fragment = rest.find('#');
  // The fragment goes first, so that a "?" behind the "#" starts no query. With no "#", the count
  // is npos and the whole rest stays.
  rest = rest.substr(0, fragment);
  const size_t question = rest.find('?');
  parts.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  return parts;
}

std::string Origin(const UrlParts& parts) {
  std::string out = parts.scheme + "://" + parts.host;
  if (!parts.port.empty()) out += ":" + parts.port;
  return out;
}

Result<std::string> HttpsOrigin(std::string_view text) {
  Result<UrlParts> parts = Parse(text);
  // ok() has to be tested first, since a failed result has no scheme to read.
  if (!parts.ok() || text::ToLower(parts->scheme) != "https") return Fail("not an https URL");
  parts->scheme = "https";
  return Origin(*parts);
}

std::string MaskPath(std::string_view text) {
  Result<UrlParts> parts = Parse(text);
  if (!parts.ok()) return "***";
  return Origin(*parts) + "/***";
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  // Drop any user:password@ part of the authority.
  if (const size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const size_t authority = scheme_end + 3;
    // Without a delimiter this is npos; the subtraction below then still gives a count past the
    // end, which substr shortens to the text's length.
    const size_t authority_end = text.find_first_of("/?#", authority);
    const size_t at = text.substr(authority, authority_end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out = std::string(text.substr(0, authority));
      text.remove_prefix(authority + at + 1);
    }
  }
  const size_t question = text.find('?');
  if (question == std::string_view::npos) return out + std::string(text);
  out += text.substr(0, question + 1);
  std::string_view query = text.substr(question + 1);
  std::string_view fragment;
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  bool first = true;
  // Runs once per field, empty ones included, so "a=1&&b=2" keeps both separators.
  while (true) {
    const size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    bool secret = false;
    // Compares whole names, so a longer name that merely ends in "key" is left alone.
    for (std::string_view s : kSecretParameters) secret = secret || name == s;
    if (secret && eq != std::string_view::npos) {
      out += name;
      out += "=***";
    } else {
      out += field;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out + std::string(fragment);
}

}  // namespace kestrelsync::url
