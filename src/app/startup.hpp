// Start-up: the settings, the start line, the API key, the CRM session and
// index. Everything the run needs afterwards is in the State it returns.
#pragma once

#include <string>
#include <string_view>

#include "app/cli.hpp"
#include "app/operations.hpp"
#include "app/run_mode.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "notifs/teams.hpp"
#include "notifs/tenant_token.hpp"
#include "pano/api.hpp"
#include "salesforce/salesforce.hpp"

namespace kestrelsync::app {

inline constexpr std::string_view jobName = "kestrelsync";
inline constexpr std::string_view kDefaultLoginUrl = "https://login.salesforce.com";
inline constexpr std::string_view kApiVersion = "54.0";
/// Set, the CRM login uses the OAuth 2.0 client credentials flow with this
/// secret, and no user login is read.
inline constexpr std::string_view kClientSecretSetting = "SALESFORCE_CLIENT_SECRET";
/// The stall limit of every request, in seconds (unset: kDefaultStallSeconds).
inline constexpr std::string_view kStallSecondsSetting = "KESTRELSYNC_STALL_SECONDS";

/// The process-wide state: written once by Init, read by the run.
struct State {
  pano::Server pano;
  std::string teamsURL;
  notifs::WebhookKind webhook_kind = notifs::WebhookKind::kByHost;
  /// Set, the report post carries a bearer token of the chat's tenant.
  std::optional<notifs::TenantAuth> teams_tenant;
  salesforce::Crm crm;
  RunMode mode;
  Operations ops;
  HttpOptions http_options;
};

/// The settings that hold a secret. Each may instead be given in a file:
/// NAME_FILE names it, or it is $CREDENTIALS_DIRECTORY/NAME (a systemd
/// credential); the variable wins, then NAME_FILE, then the credential.
inline constexpr std::string_view kSecretSettings[] = {
    "PANORAMA_PASSWORD",         "PANORAMA_API_KEY",         "SALESFORCE_PWD",
    "SALESFORCE_SECURITY_TOKEN", "SALESFORCE_CLIENT_SECRET", "TEAMS_URL",
    "TEAMS_CLIENT_SECRET",
};
/// The largest secret file read; a bigger one is refused.
inline constexpr size_t kMaxSecretFileBytes = size_t{64} * 1024;

/// A secret setting's value from the first of its three sources that gives
/// one (one trailing line feed of a file dropped); "" when none does. Returns
/// an error naming the variable (never the content) when a file it names is
/// missing, unreadable, not a regular file or too big.
Result<std::string> ReadSecret(std::string_view name);

/// The value of a setting, or `defaultValue` when it is unset or empty. With
/// an empty default the setting is required: a missing one ends the process
/// (fatal). A secret setting is read through ReadSecret (fatal on its error).
std::string checkEnv(std::string_view keyName, std::string_view defaultValue = {});

/// The value of an optional setting beyond the required ones; "" when unset.
/// A secret setting is read through ReadSecret (fatal on its error).
std::string OptionalEnv(std::string_view keyName);

/// The stall-limit setting: kDefaultStallSeconds when unset or empty, else a
/// whole number from 1 to kMaxStallSeconds written in decimal digits; for any
/// other text the error InvalidStallSecondsMessage gives.
Result<long> ParseStallSeconds(std::string_view text);
std::string InvalidStallSecondsMessage(std::string_view text);

/// The start-up steps in order; ends the process (fatal) on a missing setting
/// or a refused API key or CRM login. --dry-run on the command line makes a
/// dry run; --check also writes the outcome of each check.
State Init(const CommandLine& line = {});

}  // namespace kestrelsync::app
