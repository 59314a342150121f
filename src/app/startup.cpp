#include "app/startup.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/deadline.hpp"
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

namespace {

// The CRM login: the OAuth 2.0 client credentials flow when a client secret
// is set, the partner SOAP login of a user otherwise (the SOAP login() call is
// being retired; the secret replaces the user's three settings).
salesforce::Crm loginAndSearch(const std::string& clientId) {
  std::string clientSecret = optionalEnv(kClientSecretSetting);
  if (!clientSecret.empty()) {
    std::string loginUrl = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
    return salesforce::ClientLoginAndSearchSalesforce(loginUrl, clientId, kApiVersion,
                                                      clientSecret);
  }
  std::string user = checkEnv("SALESFORCE_USER");
  std::string password = checkEnv("SALESFORCE_PWD");
  std::string token = checkEnv("SALESFORCE_SECURITY_TOKEN");
  std::string loginUrl = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
  return salesforce::LoginAndSearchSalesforce(loginUrl, clientId, kApiVersion, user, password,
                                              token);
}

}  // namespace

State Init() {
  if (std::string err = loadEnvFile(); !err.empty()) log::Info(err);
  log::SetLevel(checkEnv("LOG_LEVEL", "debug"));
  log::Info(fmt::format("Synchronization job '{}' starting...", jobName));
  const RunMode mode = ReadRunMode();
  // Before the first request: two runs on one CRM would both find a new
  // firewall missing from their index and both create its record.
  if (Result<std::string> lock = TakeSettingsFolderLock(); !lock) log::Fatal(lock.error());
  StartRunDeadline();

  pano::Server server{
      .panoHost = checkEnv("PANORAMA_HOST"), .panoTokenKey = {}, .http = HttpClient()};
  // A key issued by the server's administrator replaces the user name and
  // password: the job then never asks for one.
  std::string apiKey = optionalEnv("PANORAMA_API_KEY");
  std::string panoUsername, panoPassword;
  if (apiKey.empty()) {
    panoUsername = checkEnv("PANORAMA_USERNAME");
    panoPassword = checkEnv("PANORAMA_PASSWORD");
  }
  std::string teamsURL = checkEnv("TEAMS_URL");
  const std::string kindSetting = optionalEnv(notifs::kWebhookKindSetting);
  std::optional<notifs::WebhookKind> webhookKind = notifs::ParseWebhookKind(kindSetting);
  if (!webhookKind) log::Fatal(notifs::InvalidWebhookKindMessage(kindSetting));

  if (apiKey.empty()) {
    Result<std::string> key = pano::GetTokenKey(server, panoUsername, panoPassword);
    if (!key) log::Fatal(key.error());
    apiKey = std::move(*key);
  }
  server.panoTokenKey = std::move(apiKey);

  std::string clientId = checkEnv("SALESFORCE_CLIENT_ID");
  salesforce::Crm crm = loginAndSearch(clientId);

  log::Debug("Initialization ending sucessfully");
  return State{.pano = std::move(server),
               .teamsURL = std::move(teamsURL),
               .webhookKind = *webhookKind,
               .crm = std::move(crm),
               .mode = mode};
}

}  // namespace kestrelsync::app
