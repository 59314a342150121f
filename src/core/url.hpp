// URL helpers: form and query encoding, URL parts, masking of secrets.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace kestrelsync::url {

/// Encodes a value for a query or an application/x-www-form-urlencoded body:
/// a space becomes "+", letters, digits and - _ . ~ stay, every other byte
/// becomes %XX with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view value);

/// "k1=v1&k2=v2" with every value (and key) query-escaped, in the given order.
std::string EncodeForm(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

struct UrlParts {
  std::string scheme;
  std::string host;   // as written (an IPv6 address keeps its brackets)
  std::string port;   // empty when the URL names none
  std::string path;   // with its leading slash; "" when absent
  std::string query;  // without the "?"
};

/// Splits an absolute URL. Returns its parts, or "invalid URL" when it does
/// not parse or has no host.
Result<UrlParts> Parse(std::string_view url);

/// "scheme://host[:port]" of the parts, as written (an IPv6 host keeps its
/// brackets).
std::string Origin(const UrlParts& parts);

/// "https://host[:port]" of an https URL (its scheme in any case), the host
/// as written. Returns it, or "not an https URL" when the URL does not parse,
/// has no host or names another scheme: the one check of every URL that a
/// password, secret, token or session id is sent to.
Result<std::string> HttpsOrigin(std::string_view url);

/// "scheme://host[:port]/***", or "***" when no host can be found: the form in
/// which a URL carrying a right of its own (a webhook) is shown.
std::string MaskPath(std::string_view url);

/// The URL with the values of its password, key and sig query parameters
/// replaced by "***", and any user:password@ part removed.
std::string MaskSecrets(std::string_view url);

}  // namespace kestrelsync::url
