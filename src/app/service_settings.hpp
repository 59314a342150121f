// The settings that choose how the job meets each service: the CRM's API
// version, login and account, the chat webhook's tenant token. Each is read
// and checked once, at start-up; unset, each keeps the job's first behaviour.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "notifs/tenant_token.hpp"

namespace kestrelsync::app {

inline constexpr std::string_view kApiVersionSetting = "SALESFORCE_API_VERSION";
inline constexpr std::string_view kAccountIdSetting = "SALESFORCE_ACCOUNT_ID";
inline constexpr std::string_view kPrivateKeyFileSetting = "SALESFORCE_PRIVATE_KEY_FILE";
inline constexpr std::string_view kJwtAudienceSetting = "SALESFORCE_JWT_AUDIENCE";
inline constexpr std::string_view kSkipUnchangedSetting = "SALESFORCE_SKIP_UNCHANGED";
/// The first CRM API version without the SOAP login() call.
inline constexpr int kFirstVersionWithoutSoapLogin = 65;

inline constexpr std::string_view kTeamsTenantSetting = "TEAMS_TENANT_ID";
inline constexpr std::string_view kTeamsClientIdSetting = "TEAMS_CLIENT_ID";
inline constexpr std::string_view kTeamsClientSecretSetting = "TEAMS_CLIENT_SECRET";
inline constexpr std::string_view kAuthorityHostSetting = "AZURE_AUTHORITY_HOST";

/// How the job logs in to the CRM: the first that is set of the private key
/// file, the client secret, else the user's password.
enum class CrmLogin { kSoap, kClientCredentials, kJwtBearer };

struct CrmSettings {
  std::string api_version;  // "54.0" when unset
  std::string account_id;   // the built-in account when unset
  CrmLogin login = CrmLogin::kSoap;
  std::string key_file;       // with kJwtBearer
  std::string jwt_audience;   // with kJwtBearer; "" for the login URL's origin
  std::string client_secret;  // with kClientCredentials
  bool api_version_set = false;
  /// The index reads the written fields; an update that changes nothing is
  /// not sent.
  bool skip_unchanged = false;
};

/// An API version: digits, a dot, digits ("62.0"); "" gives `fallback`.
/// Returns it, or the fatal start-up message.
Result<std::string> ParseApiVersion(std::string_view text, std::string_view fallback);
/// The whole-number part of a version ParseApiVersion accepted.
int ApiVersionMajor(std::string_view version);

/// A record Id of 15 or 18 letters and digits; "" gives `fallback`. Returns
/// it, or the fatal start-up message.
Result<std::string> ParseAccountId(std::string_view text, std::string_view fallback);

/// The JWT assertion's audience: an https URL of a host (a port and a path
/// allowed, no query, no user), without its trailing "/"; "" stays "" (the
/// login URL's origin). Returns it, or the fatal start-up message.
Result<std::string> ParseJwtAudience(std::string_view text);

/// Reads the CRM settings above from the environment. Returns them, or the
/// fatal start-up message (a bad version or account, or the SOAP login with a
/// version that no longer has it).
Result<CrmSettings> ReadCrmSettings(std::string_view default_api_version,
                                    std::string_view default_account_id);

/// The warn line of a run that logs in with the SOAP login.
std::string SoapLoginWarning();

/// An identity platform authority: an https URL of a host (a port and a path
/// allowed, no query, no user), without its trailing "/"; "" gives the
/// public cloud's. Returns it, or the fatal start-up message.
Result<std::string> ParseAuthorityHost(std::string_view text);

/// A tenant: its id or one of its domain names (letters, digits, "-", ".").
/// Returns it, or the fatal start-up message.
Result<std::string> ParseTenant(std::string_view text);

/// Reads TEAMS_TENANT_ID, TEAMS_CLIENT_ID, TEAMS_CLIENT_SECRET (all three or
/// none) and AZURE_AUTHORITY_HOST. Returns the tenant token's settings, or
/// std::nullopt when none of the three is set; or the fatal start-up message.
Result<std::optional<notifs::TenantAuth>> ReadTeamsTenant();

}  // namespace kestrelsync::app
