#include "app/startup.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "app/envfile.hpp"
#include "app/run_lock.hpp"
#include "core/log.hpp"
#include "notifs/teams.hpp"

namespace kestrelsync::app {

std::string checkEnv(std::string_view keyName, std::string_view defaultValue) {
  const char* value = std::getenv(std::string(keyName).c_str());
  if (value != nullptr && *value != '\0') return value;
  if (!defaultValue.empty()) return std::string(defaultValue);
  log::Fatal(
      fmt::format("La variable d'environnement '{}' n'est pas correctement définie.", keyName));
}

std::string optionalEnv(std::string_view keyName) {
  const char* value = std::getenv(std::string(keyName).c_str());
  return value != nullptr ? value : "";
}

Result<long> ParseStallSeconds(std::string_view text) {
  if (text.empty()) return kDefaultStallSeconds;
  long seconds = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  // from_chars takes a leading minus sign; the setting is digits only.
  if (ec != std::errc() || ptr != end || text.front() == '-' || seconds < 1 ||
      seconds > kMaxStallSeconds) {
    return Fail(InvalidStallSecondsMessage(text));
  }
  return seconds;
}

std::string InvalidStallSecondsMessage(std::string_view text) {
  return fmt::format("invalid {} '{}': expected a whole number of seconds from 1 to {} (unset: {})",
                     kStallSecondsSetting, text, kMaxStallSeconds, kDefaultStallSeconds);
}

namespace {

// The CRM login: the OAuth 2.0 client credentials flow when a client secret
// is set, the partner SOAP login of a user otherwise (the SOAP login() call is
// being retired; the secret replaces the user's three settings).
Result<salesforce::Crm> loginAndSearch(const std::string& client_id, HttpOptions http_options) {
  std::string client_secret = optionalEnv(kClientSecretSetting);
  if (!client_secret.empty()) {
    std::string login_url = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
    return salesforce::ClientLoginAndSearchSalesforce(login_url, client_id, kApiVersion,
                                                      client_secret, http_options);
  }
  std::string user = checkEnv("SALESFORCE_USER");
  std::string password = checkEnv("SALESFORCE_PWD");
  std::string token = checkEnv("SALESFORCE_SECURITY_TOKEN");
  std::string login_url = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
  return salesforce::LoginAndSearchSalesforce(login_url, client_id, kApiVersion, user, password,
                                              token, http_options);
}

}  // namespace

State Init() {
  if (Status loaded = loadEnvFile(); !loaded.ok()) log::Info(loaded.error());
  log::SetLevel(checkEnv("LOG_LEVEL", "debug"));
  log::Info(fmt::format("Synchronization job '{}' starting...", jobName));
  const RunMode mode = ReadRunMode();
  const Result<long> stall_seconds = ParseStallSeconds(optionalEnv(kStallSecondsSetting));
  if (!stall_seconds.ok()) log::Fatal(stall_seconds.error());
  const HttpOptions http_options{.stall_seconds = *stall_seconds};
  // Before the first request: two runs on one CRM would both find a new
  // firewall missing from their index and both create its record.
  if (Result<std::string> lock = TakeSettingsFolderLock(); !lock) log::Fatal(lock.error());

  pano::Server server{
      .panoHost = checkEnv("PANORAMA_HOST"), .panoTokenKey = {}, .http = HttpClient(http_options)};
  // A key issued by the server's administrator replaces the user name and
  // password: the job then never asks for one.
  std::string apiKey = optionalEnv("PANORAMA_API_KEY");
  std::string panoUsername, panoPassword;
  if (apiKey.empty()) {
    panoUsername = checkEnv("PANORAMA_USERNAME");
    panoPassword = checkEnv("PANORAMA_PASSWORD");
  }
  std::string teamsURL = checkEnv("TEAMS_URL");
  const Result<notifs::WebhookKind> webhook_kind =
      notifs::ParseWebhookKind(optionalEnv(notifs::kWebhookKindSetting));
  if (!webhook_kind.ok()) log::Fatal(webhook_kind.error());

  if (apiKey.empty()) {
    Result<std::string> key = pano::GetTokenKey(server, panoUsername, panoPassword);
    if (!key) log::Fatal(key.error());
    apiKey = std::move(*key);
  }
  server.panoTokenKey = std::move(apiKey);

  std::string client_id = checkEnv("SALESFORCE_CLIENT_ID");
  Result<salesforce::Crm> crm = loginAndSearch(client_id, http_options);
  if (!crm.ok()) log::Fatal(crm.error());

  // "sucessfully": the line as operators' log filters know it.
  log::Debug("Initialization ending sucessfully");
  return State{.pano = std::move(server),
               .teamsURL = std::move(teamsURL),
               .webhookKind = *webhook_kind,
               .crm = std::move(crm).value(),
               .mode = mode,
               .http_options = http_options};
}

}  // namespace kestrelsync::app
