/*
 * Turns the process environment into one checked Settings value, or into the text of the first
 * error met. ReadSettings runs a fixed sequence of steps; each fetches text through OptionalEnv or
 * checkEnv, parses it and stores the result in its part of the value. Names listed in
 * kSecretSettings are diverted to ReadSecret, which can take the value from a file instead. The
 * order of the steps matters twice: it decides which of several wrong settings is reported, and
 * later steps use what earlier ones stored.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/limits.hpp"
#include "pano/ha.hpp"
#include "salesforce/batch.hpp"
#include "salesforce/salesforce.hpp"

namespace kestrelsync::app {
namespace {

// The whole name must match, case included. A setting left out of kSecretSettings is read from its
// variable alone, so a NAME_FILE variable for it has no effect.
bool IsSecret(std::string_view name) {
  return std::find(std::begin(kSecretSettings), std::end(kSecretSettings), name) !=
         std::end(kSecretSettings);
}

std::string PlainEnv(std::string_view name) {
  // getenv needs a null-terminated name, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  // getenv gives null for an unset variable. Folding that into "" makes unset and empty the same
  // thing for the callers here.
  return value != nullptr ? value : "";
}

// A secret file's content without its line end: one line feed, and a
// carriage return before it (a file saved on Windows), are dropped.
std::string WithoutLineEnd(std::string content) {
  // The line feed has to go first, as it hides the carriage return: "abc\r\n" becomes "abc\r",
  // then "abc". At most one of each is dropped, so "abc\n\n" keeps a line feed.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!content.empty() && content.back() == '\r') content.pop_back();
  return content;
}

// Why a secret file could not be read, as the C library tells it.
std::string SecretFileError(const file::ReadError& error) {
  // There is no default label, so a compiler that checks enum switches can point out a fault added
  // later and not handled here.
  switch (error.fault) {
    case file::ReadFault::kOpen:
    case file::ReadFault::kRead:
      return std::strerror(error.error_number);
    case file::ReadFault::kDirectory:
    case file::ReadFault::kNotRegular:
      return "not a regular file";
    case file::ReadFault::kTooBig:
      return error.text;
  }
  // Reached only for a value outside the cases above; without it the function could end without
  // returning a string.
  return error.text;
}

// The settings carried into the value; each step returns the first error.
Status ReadRunMode(bool dry_run_argument, RunMode& mode) {
  // The setting is parsed even when the argument already asks for a dry run, so a malformed value
  // is an error either way.
  Result<std::string> dry_text = OptionalEnv(kDryRunSetting);
  if (!dry_text) return Fail(dry_text.error());
  Result<bool> dry_run = ParseSwitch(kDryRunSetting, *dry_text, "a real run");
  if (!dry_run) return Fail(dry_run.error());
  Result<std::string> size_text = OptionalEnv(kBatchSizeSetting);
  if (!size_text) return Fail(size_text.error());
  Result<long long> size = ParseInt({.name = kBatchSizeSetting,
                                     .min = 1,
                                     .max = salesforce::kMaxBatchSize,
                                     .fallback = 1,
                                     .unit = "",
                                     .unset_means = "1, one request per firewall"},
                                    *size_text);
  if (!size) return Fail(size.error());
  // Either source can turn the dry run on and neither can turn it off for the other. Both fields
  // are stored only after both checks have passed, so an error leaves `mode` as it was.
  mode.dry_run = *dry_run || dry_run_argument;
  mode.batch_size = static_cast<int>(*size);
  return Ok();
}

Result<long long> ReadInt(const IntSetting& setting) {
  Result<std::string> text = OptionalEnv(setting.name);
  if (!text) return Fail(text.error());
  return ParseInt(setting, *text);
}

// Takes ParseSwitch's default wording, "off", for the unset case. ReadRunMode calls ParseSwitch
// itself because its message says "a real run".
Result<bool> ReadSwitch(std::string_view name) {
  Result<std::string> text = OptionalEnv(name);
  if (!text) return Fail(text.error());
  return ParseSwitch(name, *text);
}

Status ReadOperations(Operations& ops) {
  Result<bool> strict = ReadSwitch(kStrictExitSetting);
  if (!strict) return Fail(strict.error());
  Result<bool> notify = ReadSwitch(kNotifyFailureSetting);
  if (!notify) return Fail(notify.error());
  Result<long long> retries = ReadInt({.name = kRetriesSetting,
                                       .min = 0,
                                       .max = kMaxRetries,
                                       .fallback = kDefaultRetries,
                                       .unit = "",
                                       .unset_means = ""});
  if (!retries) return Fail(retries.error());
  // The fallback of 0 lies below the minimum on purpose of the range check: a typed "0" is an
  // error, so a stored 0 can only mean that the setting is unset or empty.
  Result<long long> expiring_days = ReadInt({.name = kExpiringDaysSetting,
                                             .min = 1,
                                             .max = kMaxExpiringDays,
                                             .fallback = 0,
                                             .unit = "of days ",
                                             .unset_means = "no renewals in the report"});
  if (!expiring_days) return Fail(expiring_days.error());
  Result<std::string> metrics_file = OptionalEnv(kMetricsFileSetting);
  if (!metrics_file) return Fail(metrics_file.error());
  // An empty path means no metrics file was asked for, so there is nothing to check.
  if (!metrics_file->empty()) {
    if (Status s = CheckMetricsPath(*metrics_file); !s) {
      return Fail(
          fmt::format("invalid {} '{}': {}", kMetricsFileSetting, *metrics_file, s.error()));
    }
  }
  Result<std::string> instance = OptionalEnv(kInstanceSetting);
  if (!instance) return Fail(instance.error());
  if (!instance->empty()) {
    Result<std::string> name = ParseInstanceName(*instance);
    if (!name) return Fail(name.error());
    ops.instance = std::move(*name);
  }
  // Nothing from here on can fail, and ops.instance is stored after the last check, so an error
  // leaves `ops` unchanged. A new check belongs above this block to keep that so.
  ops.strict_exit = *strict;
  ops.notify_failure = *notify;
  ops.retries = static_cast<int>(*retries);
  ops.expiring_days = static_cast<int>(*expiring_days);
  ops.metrics_file = std::move(*metrics_file);
  return Ok();
}

// The management server: its peers, and a key or the user and password that
// get one.
Status ReadManagementServer(Settings& settings) {
  Result<std::string> hosts_text = checkEnv("PANORAMA_HOST");
  if (!hosts_text) return Fail(hosts_text.error());
  Result<std::vector<std::string>> hosts = pano::SplitHosts(*hosts_text);
  if (!hosts) return Fail(hosts.error());
  // StartUp takes front() of this list, so it relies on a successful split holding at least one
  // host.
  settings.pano_hosts = std::move(*hosts);
  // A key issued by the server's administrator replaces the user name and
  // password: the job then never asks for one.
  Result<std::string> api_key = OptionalEnv("PANORAMA_API_KEY");
  if (!api_key) return Fail(api_key.error());
  settings.pano_api_key = std::move(*api_key);
  // The user and password stay empty on this path and are not required. StartUp later tells the
  // two cases apart by whether pano_api_key is empty.
  if (!settings.pano_api_key.empty()) return Ok();
  Result<std::string> user = checkEnv("PANORAMA_USERNAME");
  if (!user) return Fail(user.error());
  Result<std::string> password = checkEnv("PANORAMA_PASSWORD");
  if (!password) return Fail(password.error());
  settings.pano_user = std::move(*user);
  settings.pano_password = std::move(*password);
  return Ok();
}

Status ReadWebhook(Settings& settings) {
  // TEAMS_URL is one of the secret settings, so this required value may also come from a file or a
  // credential.
  Result<std::string> url = checkEnv("TEAMS_URL");
  if (!url) return Fail(url.error());
  Result<std::string> kind_text = OptionalEnv(notifs::kWebhookKindSetting);
  if (!kind_text) return Fail(kind_text.error());
  // The text is passed on even when empty, which leaves the meaning of an unset kind to
  // ParseWebhookKind.
  Result<notifs::WebhookKind> kind = notifs::ParseWebhookKind(*kind_text);
  if (!kind) return Fail(kind.error());
  Result<std::optional<notifs::TenantAuth>> tenant = ReadTeamsTenant();
  if (!tenant) return Fail(tenant.error());
  settings.teams_url = std::move(*url);
  settings.webhook_kind = *kind;
  settings.teams_tenant = std::move(*tenant);
  return Ok();
}

// The CRM login's settings, as the chosen login needs them, in the order the
// job has always named a missing one; the private key is read and checked
// here, before any request.
Status ReadCrmLogin(const CrmSettings& crm, CrmLoginSettings& login) {
  Result<std::string> client_id = checkEnv("SALESFORCE_CLIENT_ID");
  if (!client_id) return Fail(client_id.error());
  login.client_id = std::move(*client_id);
  // The client credentials login acts for no named user; the SOAP and JWT bearer logins both
  // require one.
  if (crm.login != CrmLogin::kClientCredentials) {
    Result<std::string> user = checkEnv("SALESFORCE_USER");
    if (!user) return Fail(user.error());
    login.user = std::move(*user);
  }
  if (crm.login == CrmLogin::kSoap) {
    Result<std::string> password = checkEnv("SALESFORCE_PWD");
    if (!password) return Fail(password.error());
    Result<std::string> token = checkEnv("SALESFORCE_SECURITY_TOKEN");
    if (!token) return Fail(token.error());
    login.password = std::move(*password);
    login.security_token = std::move(*token);
  }
  // An unset or empty variable gives kDefaultLoginUrl, so this call does not produce the
  // missing-setting error.
  Result<std::string> login_url = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
  if (!login_url) return Fail(login_url.error());
  login.login_url = std::move(*login_url);
  // LoginAndSearch dereferences login.key without a test when this login is chosen, so the key
  // must be filled here or the read must fail.
  if (crm.login == CrmLogin::kJwtBearer) {
    Result<crm::SigningKey> key = crm::SigningKey::FromPemFile(crm.key_file);
    if (!key) return Fail(fmt::format("{}: {}", kPrivateKeyFileSetting, key.error()));
    login.key = std::move(*key);
  }
  return Ok();
}

}  // namespace

std::string ShownJobName(const Operations& ops) {
  return ops.instance.empty() ? std::string(jobName) : fmt::format("{} {}", jobName, ops.instance);
}

Result<long long> ParseInt(const IntSetting& setting, std::string_view text) {
  // The fallback is returned without a range check, which lets a setting use a value outside its
  // range to mark "unset". The early return also makes text.front() below valid.
  if (text.empty()) return setting.fallback;
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign, so " 1" and "+5" fail at once. It stops at
  // the first character that is not a digit, so "10s" yields 10 with ptr short of `end`, which the
  // test below rejects. Twenty nines overflow and set `ec`. "050" is decimal 50. The minus test
  // matters when the minimum is 0, since "-0" would otherwise pass as 0.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes a leading minus sign; a setting is digits only.
  if (ec != std::errc() || ptr != end || text.front() == '-' || value < setting.min ||
      value > setting.max) {
    // `unit` brings its own trailing blank: "of seconds " gives "a whole number of seconds from
    // 1", and "" gives "a whole number from 1".
    return Fail(fmt::format("invalid {} '{}': expected a whole number {}from {} to {} (unset: {})",
                            setting.name, text, setting.unit, setting.min, setting.max,
                            setting.unset_means.empty() ? std::to_string(setting.fallback)
                                                        : std::string(setting.unset_means)));
  }
  return value;
}

Result<bool> ParseSwitch(std::string_view name, std::string_view text, std::string_view off_means) {
  if (text.empty()) return false;
  // The comparison is exact. "0" and "false" are errors too, not ways to say off; only an empty or
  // unset value is.
  if (text == "1" || text == "true") return true;
  return Fail(fmt::format("invalid {} '{}': expected 1 or true (unset or empty: {})", name, text,
                          off_means));
}

Result<std::string> ReadSecret(std::string_view name) {
  // An empty variable does not count as given, so the search moves on to the file sources.
  if (std::string value = PlainEnv(name); !value.empty()) return value;
  const file::ReadOptions options{
      .limit = limits::kMaxSecretFileBytes, .no_follow = false, .secret = true};
  const std::string file_setting = std::string(name) + "_FILE";
  // Once NAME_FILE is set, a failure to read that file is final: the credential is not tried in
  // its place, so a mistyped path is reported and not hidden.
  if (std::string path = PlainEnv(file_setting); !path.empty()) {
    Result<std::string, file::ReadError> content = file::ReadBounded(path, options);
    // The path is not repeated: set by mistake, it may be the secret itself.
    if (!content) {
      return Fail(fmt::format("cannot read {} from the file {} names: {}", name, file_setting,
                              SecretFileError(content.error())));
    }
    return WithoutLineEnd(std::move(*content));
  }
  if (std::string folder = PlainEnv("CREDENTIALS_DIRECTORY"); !folder.empty()) {
    Result<std::string, file::ReadError> content =
        file::ReadBounded(folder + "/" + std::string(name), options);
    // The folder may hold credentials for other settings only, so a file that does not exist there
    // reads as unset. Other faults, such as a denied permission, still become an error below.
    if (!content && content.error().fault == file::ReadFault::kOpen &&
        content.error().error_number == ENOENT) {
      return std::string();
    }
    if (!content) {
      return Fail(fmt::format("cannot read {} from the credential in '{}': {}", name, folder,
                              SecretFileError(content.error())));
    }
    return WithoutLineEnd(std::move(*content));
  }
  return std::string();
}

Result<std::string> checkEnv(std::string_view keyName, std::string_view defaultValue) {
  Result<std::string> value = OptionalEnv(keyName);
  // Passes on two outcomes at once: a found value and a failed read. A secret file that cannot be
  // read is therefore reported and not covered up by the default.
  if (!value || !value->empty()) return value;
  if (!defaultValue.empty()) return std::string(defaultValue);
  return Fail(
      fmt::format("La variable d'environnement '{}' n'est pas correctement définie.", keyName));
}

// Settings read through here gain the file sources by being listed in kSecretSettings. ReadSecret
// does its own lookups with PlainEnv; going through this function with a secret name would call it
// again without end.
Result<std::string> OptionalEnv(std::string_view keyName) {
  if (IsSecret(keyName)) return ReadSecret(keyName);
  return PlainEnv(keyName);
}

Result<Settings> ReadSettings(bool dry_run_argument) {
  Settings settings;
  if (Status read = ReadRunMode(dry_run_argument, settings.mode); !read) return Fail(read.error());
  Result<long long> stall = ReadInt({.name = kStallSecondsSetting,
                                     .min = 1,
                                     .max = kMaxStallSeconds,
                                     .fallback = kDefaultStallSeconds,
                                     .unit = "of seconds ",
                                     .unset_means = ""});
  if (!stall) return Fail(stall.error());
  if (Status read = ReadOperations(settings.ops); !read) return Fail(read.error());
  // Has to follow ReadOperations, because it copies the retry count that step stores.
  settings.http_options =
      HttpOptions{.stall_seconds = static_cast<long>(*stall), .retries = settings.ops.retries};
  Result<long long> timeout = ReadInt({.name = kTimeoutSetting,
                                       .min = 1,
                                       .max = limits::kMaxRunSeconds,
                                       .fallback = limits::kDefaultRunSeconds,
                                       .unit = "of seconds ",
                                       .unset_means = ""});
  if (!timeout) return Fail(timeout.error());
  settings.timeout_seconds = static_cast<long>(*timeout);

  if (Status read = ReadManagementServer(settings); !read) return Fail(read.error());
  if (Status read = ReadWebhook(settings); !read) return Fail(read.error());
  Result<CrmSettings> crm = ReadCrmSettings(kApiVersion, salesforce::kFirewallAccountId);
  if (!crm) return Fail(crm.error());
  settings.crm = std::move(*crm);
  // Has to follow the store into settings.crm: ReadCrmLogin picks the variables it requires by
  // crm.login and opens crm.key_file.
  if (Status read = ReadCrmLogin(settings.crm, settings.crm_login); !read) {
    return Fail(read.error());
  }
  return settings;
}

}  // namespace kestrelsync::app
