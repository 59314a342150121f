// Every setting of the job, read and checked once, at start-up, before the
// first request: one pass over the environment (after ".env" and the log
// level), one value that the run is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/operations.hpp"
#include "app/run_mode.hpp"
#include "app/service_settings.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "crm/jwt.hpp"
#include "notifs/teams.hpp"
#include "notifs/tenant_token.hpp"

namespace kestrelsync::app {

inline constexpr std::string_view jobName = "kestrelsync";
inline constexpr std::string_view kDefaultLoginUrl = "https://login.salesforce.com";
inline constexpr std::string_view kApiVersion = "54.0";
/// Set, the CRM login uses the OAuth 2.0 client credentials flow with this
/// secret, and no user login is read.
inline constexpr std::string_view kClientSecretSetting = "SALESFORCE_CLIENT_SECRET";
/// The stall limit of every request, in seconds (unset: kDefaultStallSeconds).
inline constexpr std::string_view kStallSecondsSetting = "KESTRELSYNC_STALL_SECONDS";
inline constexpr std::string_view kTimeoutSetting = "KESTRELSYNC_TIMEOUT_SECONDS";

/// The settings that hold a secret. Each may instead be given in a file:
/// NAME_FILE names it, or it is $CREDENTIALS_DIRECTORY/NAME (a systemd
/// credential); the variable wins, then NAME_FILE, then the credential.
inline constexpr std::string_view kSecretSettings[] = {
    "PANORAMA_PASSWORD",         "PANORAMA_API_KEY",         "SALESFORCE_PWD",
    "SALESFORCE_SECURITY_TOKEN", "SALESFORCE_CLIENT_SECRET", "TEAMS_URL",
    "TEAMS_CLIENT_SECRET",
};

/// The CRM login's own settings, as the chosen login needs them.
struct CrmLoginSettings {
  std::string client_id;
  std::string login_url;
  std::string user;            // SOAP and JWT bearer
  std::string password;        // SOAP
  std::string security_token;  // SOAP
  /// JWT bearer: the key read from SALESFORCE_PRIVATE_KEY_FILE.
  std::optional<crm::SigningKey> key;
};

struct Settings {
  RunMode mode;
  Operations ops;
  HttpOptions http_options;
  long timeout_seconds = 0;
  /// The management server's peers, in the order given, and how the job is
  /// let in: a key of the administrator's, else a user and password.
  std::vector<std::string> pano_hosts;
  std::string pano_api_key;
  std::string pano_user;
  std::string pano_password;
  std::string teams_url;
  notifs::WebhookKind webhook_kind = notifs::WebhookKind::kByHost;
  /// Set, the report post carries a bearer token of the chat's tenant.
  std::optional<notifs::TenantAuth> teams_tenant;
  CrmSettings crm;
  CrmLoginSettings crm_login;
};

/// The job's name as the report and the failure alert give it: jobName, or
/// "kestrelsync paris" for the instance "paris".
std::string ShownJobName(const Operations& ops);

/// A whole number a setting holds: `fallback` when unset or empty, else
/// decimal digits for a number from `min` to `max`. The error names the
/// setting, the text, the range (in `unit`: "" or "of seconds ") and what
/// unset means (`unset_means`, "600" or "1, one request per firewall").
struct IntSetting {
  std::string_view name;
  long long min = 0;
  long long max = 0;
  long long fallback = 0;
  std::string_view unit;
  std::string_view unset_means;
};
Result<long long> ParseInt(const IntSetting& setting, std::string_view text);

/// A switch: true for "1" or "true", false when unset or empty; any other
/// text is an error naming the setting and what off means (`off_means`,
/// "off" or "a real run").
Result<bool> ParseSwitch(std::string_view name, std::string_view text,
                         std::string_view off_means = "off");

/// A secret setting's value from the first of its three sources that gives
/// one (one trailing line feed of a file dropped, and a carriage return
/// before it); "" when none does. The error names the variable and never
/// quotes the file's path or content (the path may be the secret itself,
/// set by mistake).
Result<std::string> ReadSecret(std::string_view name);

/// The value of a setting (through ReadSecret for a secret one), or
/// `defaultValue` when it is unset or empty. With an empty default the
/// setting is required: the error is the line naming the missing setting.
Result<std::string> checkEnv(std::string_view keyName, std::string_view defaultValue = {});

/// The value of an optional setting (through ReadSecret for a secret one);
/// "" when unset.
Result<std::string> OptionalEnv(std::string_view keyName);

/// Reads and checks every setting, in the order the job has always named a
/// missing one. `dry_run_argument` (--dry-run) makes a dry run as the
/// setting does. Returns the settings, or the fatal line of the first that
/// is missing or wrong. Sends nothing, writes nothing.
Result<Settings> ReadSettings(bool dry_run_argument = false);

}  // namespace kestrelsync::app
