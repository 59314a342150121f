/*
 * Reads the settings for the CRM and for the Teams tenant from the environment and checks them
 * before use. The Parse functions each take one text and return the value to use or a complete
 * error message; most give a default for an empty text. The two Read functions fetch the texts,
 * call those parsers and stop at the first error, so a caller gets either a full set of settings
 * or one message. Rules that span several settings, such as which login wins, are in the Read
 * functions.
 */
#include "app/service_settings.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "core/url.hpp"
#include "crm/session.hpp"

namespace kestrelsync::app {
namespace {

// Empty text is refused, which is what rejects "62." and ".0" when the parts around the dot are
// checked.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The fallback is returned as it is, without the checks below.
Result<std::string> ParseApiVersion(std::string_view text, std::string_view fallback) {
  if (text.empty()) return std::string(fallback);
  // Splits at the first dot; a second one fails the digit check of the tail. "1000.0" has its dot
  // at 4 and is refused, "62.000" has 6 - 2 - 1 = 3 digits after it and is refused, and "062.0"
  // fails on its leading zero.
  const size_t dot = text.find('.');
  // At most three digits before the dot and one or two after it: the CRM's
  // versions read 54.0, 62.0, 65.0.
  if (dot == std::string_view::npos || dot > 3 || !AllDigits(text.substr(0, dot)) ||
      !AllDigits(text.substr(dot + 1)) || text.size() - dot - 1 > 2 || text.front() == '0') {
    return Fail(fmt::format("invalid {} '{}': expected a version such as 62.0 (unset: {})",
                            kApiVersionSetting, text, fallback));
  }
  return std::string(text);
}

// from_chars stops at the dot, so "62.0" gives 62. Text that doesn't start with a number leaves 0.
int ApiVersionMajor(std::string_view version) {
  int major = 0;
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major;
}

Result<std::string> ParseAccountId(std::string_view text, std::string_view fallback) {
  if (text.empty()) return std::string(fallback);
  if (!crm::IsRecordId(text)) {
    return Fail(
        fmt::format("invalid {} '{}': expected the 15- or 18-character Id of an account record "
                    "(unset: {})",
                    kAccountIdSetting, text, fallback));
  }
  return std::string(text);
}

// The order matters at the end: the version and the login must both be known before they can be
// checked against each other.
Result<CrmSettings> ReadCrmSettings(std::string_view default_api_version,
                                    std::string_view default_account_id) {
  CrmSettings settings;
  Result<std::string> version_text = OptionalEnv(kApiVersionSetting);
  if (!version_text) return Fail(version_text.error());
  Result<std::string> version = ParseApiVersion(*version_text, default_api_version);
  if (!version) return Fail(version.error());
  settings.api_version = *version;
  // Kept apart because api_version alone can't tell a default from the same version set by hand.
  settings.api_version_set = !version_text->empty();
  Result<std::string> account_text = OptionalEnv(kAccountIdSetting);
  if (!account_text) return Fail(account_text.error());
  Result<std::string> account = ParseAccountId(*account_text, default_account_id);
  if (!account) return Fail(account.error());
  settings.account_id = *account;

  Result<std::string> key_file = OptionalEnv(kPrivateKeyFileSetting);
  if (!key_file) return Fail(key_file.error());
  Result<std::string> client_secret = OptionalEnv(kClientSecretSetting);
  if (!client_secret) return Fail(client_secret.error());
  settings.key_file = std::move(*key_file);
  settings.client_secret = std::move(*client_secret);
  Result<std::string> audience_text = OptionalEnv(kJwtAudienceSetting);
  if (!audience_text) return Fail(audience_text.error());
  Result<std::string> audience = ParseJwtAudience(*audience_text);
  if (!audience) return Fail(audience.error());
  settings.jwt_audience = std::move(*audience);
  Result<std::string> skip_text = OptionalEnv(kSkipUnchangedSetting);
  if (!skip_text) return Fail(skip_text.error());
  Result<bool> skip_unchanged = ParseSwitch(kSkipUnchangedSetting, *skip_text);
  if (!skip_unchanged) return Fail(skip_unchanged.error());
  settings.skip_unchanged = *skip_unchanged;
  // The key file wins over the client secret. The unused secret is cleared, so the settings carry
  // the credential of the chosen login only.
  if (!settings.key_file.empty()) {
    settings.login = CrmLogin::kJwtBearer;
    settings.client_secret.clear();
  } else if (!settings.client_secret.empty()) {
    settings.login = CrmLogin::kClientCredentials;
  }
  // Looks at the version in effect, so a default of 65 or more would fail here too. With neither
  // key file nor secret, "64.0" passes and "65.0" is refused; with either one set, both pass.
  if (settings.login == CrmLogin::kSoap &&
      ApiVersionMajor(settings.api_version) >= kFirstVersionWithoutSoapLogin) {
    return Fail(fmt::format(
        "{} {} has no SOAP login() (removed in API version {}.0): set {} (JWT bearer) or {} "
        "(client credentials) to log in, or a version below {}.0",
        kApiVersionSetting, settings.api_version, kFirstVersionWithoutSoapLogin,
        kPrivateKeyFileSetting, kClientSecretSetting, kFirstVersionWithoutSoapLogin));
  }
  return settings;
}

// The characters "?", "#" and "@" would bring in a query, a fragment or a user, which the origin
// check alone isn't relied on to refuse.
Result<std::string> ParseJwtAudience(std::string_view text) {
  if (text.empty()) return std::string();
  const bool fits =
      url::HttpsOrigin(text).ok() && text.find_first_of("?#@ ") == std::string_view::npos;
  if (!fits) {
    // The text may hold a password or a token in its URL, so it goes through MaskSecrets before it
    // reaches the message.
    return Fail(fmt::format(
        "invalid {} '{}': expected the https URL the org's token endpoint names itself by, such "
        "as https://<domain>.my.salesforce.com (unset: the origin of SALESFORCE_LOGIN_URL)",
        kJwtAudienceSetting, url::MaskSecrets(text)));
  }
  std::string audience(text);
  while (audience.size() > 8 && audience.back() == '/') audience.pop_back();
  return audience;
}

std::string SoapLoginWarning() {
  return fmt::format(
      "the Salesforce SOAP login() (SALESFORCE_USER, SALESFORCE_PWD, SALESFORCE_SECURITY_TOKEN) "
      "ends in Summer '27: move to {} (JWT bearer) or {} (client credentials), see \"Salesforce "
      "login\" in the README",
      kPrivateKeyFileSetting, kClientSecretSetting);
}

// Unlike the JWT audience, an empty text is replaced here by a concrete default and not left for
// later.
Result<std::string> ParseAuthorityHost(std::string_view text) {
  if (text.empty()) return std::string(notifs::kDefaultAuthorityHost);
  const bool fits =
      url::HttpsOrigin(text).ok() && text.find_first_of("?#@") == std::string_view::npos;
  if (!fits) {
    return Fail(
        fmt::format("invalid {} '{}': expected the https URL of an identity platform authority "
                    "(unset: {}); it receives the client secret",
                    kAuthorityHostSetting, url::MaskSecrets(text), notifs::kDefaultAuthorityHost));
  }
  std::string authority(text);
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  return authority;
}

Result<std::string> ParseTenant(std::string_view text) {
  // One bad character keeps fits false for the rest of the loop. A slash is not in the set, so
  // "a/b" is refused.
  bool fits = !text.empty() && text.size() <= 256 && text.front() != '.';
  for (char c : text) fits = fits && (IsAlnum(c) || c == '-' || c == '.');
  if (!fits) {
    return Fail(fmt::format("invalid {} '{}': expected the tenant's id or one of its domains",
                            kTeamsTenantSetting, text));
  }
  return std::string(text);
}

Result<std::optional<notifs::TenantAuth>> ReadTeamsTenant() {
  // Names and values share their index: 0 is the tenant, 1 the client id, 2 the client secret.
  const std::string_view names[] = {kTeamsTenantSetting, kTeamsClientIdSetting,
                                    kTeamsClientSecretSetting};
  std::string values[3];
  int set = 0;
  for (int i = 0; i < 3; ++i) {
    Result<std::string> value = OptionalEnv(names[i]);
    if (!value) return Fail(value.error());
    values[i] = std::move(*value);
    set += values[i].empty() ? 0 : 1;
  }
  // Returns before the authority is read, so a bad AZURE_AUTHORITY_HOST is no error while the
  // tenant settings are unset.
  if (set == 0) return std::optional<notifs::TenantAuth>();
  if (set < 3) {
    // Reports the first missing name in the order above; with only the secret set, that is the
    // tenant.
    for (int i = 0; i < 3; ++i) {
      if (!values[i].empty()) continue;
      return Fail(fmt::format("{}, {} and {} go together: {} is not set", names[0], names[1],
                              names[2], names[i]));
    }
  }
  Result<std::string> tenant = ParseTenant(values[0]);
  if (!tenant) return Fail(tenant.error());
  Result<std::string> authority_text = OptionalEnv(kAuthorityHostSetting);
  if (!authority_text) return Fail(authority_text.error());
  Result<std::string> authority = ParseAuthorityHost(*authority_text);
  if (!authority) return Fail(authority.error());
  return std::optional<notifs::TenantAuth>(notifs::TenantAuth{.tenant = *tenant,
                                                              .client_id = values[1],
                                                              .client_secret = values[2],
                                                              .authority = *authority});
}

}  // namespace kestrelsync::app
