#include "app/startup.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/envfile.hpp"
#include "core/log.hpp"

namespace kestrelsync::app {

std::string checkEnv(std::string_view keyName, std::string_view defaultValue) {
  const char* value = std::getenv(std::string(keyName).c_str());
  if (value != nullptr && *value != '\0') return value;
  if (!defaultValue.empty()) return std::string(defaultValue);
  log::Fatal(fmt::format("La variable d'environnement '{}' n'est pas correctement définie.", keyName));
}

State Init() {
  if (std::string err = loadEnvFile(); !err.empty()) log::Info(err);
  log::SetLevel(checkEnv("LOG_LEVEL", "debug"));
  log::Info(fmt::format("Synchronization job '{}' starting...", jobName));

  std::string panoHost = checkEnv("PANORAMA_HOST");
  std::string panoUsername = checkEnv("PANORAMA_USERNAME");
  std::string panoPassword = checkEnv("PANORAMA_PASSWORD");
  std::string teamsURL = checkEnv("TEAMS_URL");

  pano::Server server{.panoHost = std::move(panoHost), .panoTokenKey = {}, .http = HttpClient()};
  server.panoTokenKey = pano::GetTokenKey(server, panoUsername, panoPassword);

  std::string clientId = checkEnv("SALESFORCE_CLIENT_ID");
  std::string user = checkEnv("SALESFORCE_USER");
  std::string password = checkEnv("SALESFORCE_PWD");
  std::string token = checkEnv("SALESFORCE_SECURITY_TOKEN");
  std::string loginUrl = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);

  salesforce::Crm crm =
      salesforce::LoginAndSearchSalesforce(loginUrl, clientId, kApiVersion, user, password, token);

  log::Debug("Initialization ending sucessfully");
  return State{.pano = std::move(server), .teamsURL = std::move(teamsURL), .crm = std::move(crm)};
}

}  // namespace kestrelsync::app
