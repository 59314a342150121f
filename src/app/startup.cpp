#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/deadline.hpp"
#include "app/envfile.hpp"
#include "app/job.hpp"
#include "app/run_lock.hpp"
#include "app/service_settings.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "notifs/teams.hpp"
#include "pano/ha.hpp"

namespace kestrelsync::app {

namespace {

bool IsSecret(std::string_view name) {
  return std::find(std::begin(kSecretSettings), std::end(kSecretSettings), name) !=
         std::end(kSecretSettings);
}

std::string PlainEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

// The content of a secret file, one trailing line feed dropped. `absent` is
// set, with no error, when the file does not exist and that is allowed.
Result<std::string> ReadSecretFile(const std::string& path, bool missing_is_absent, bool& absent) {
  absent = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && missing_is_absent) {
      absent = true;
      return std::string();
    }
    return Fail(std::string(std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail("not a regular file");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Fail(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxSecretFileBytes) {
      ::close(fd);
      return Fail(fmt::format("larger than {} bytes", kMaxSecretFileBytes));
    }
  }
  ::close(fd);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

}  // namespace

Result<std::string> ReadSecret(std::string_view name) {
  if (std::string value = PlainEnv(name); !value.empty()) return value;
  bool absent = false;
  const std::string file_setting = std::string(name) + "_FILE";
  if (std::string path = PlainEnv(file_setting); !path.empty()) {
    Result<std::string> content = ReadSecretFile(path, false, absent);
    if (!content) {
      return Fail(fmt::format("cannot read {} from the file {} names ('{}'): {}", name,
                              file_setting, path, content.error()));
    }
    return content;
  }
  if (std::string folder = PlainEnv("CREDENTIALS_DIRECTORY"); !folder.empty()) {
    Result<std::string> content = ReadSecretFile(folder + "/" + std::string(name), true, absent);
    if (!content) {
      return Fail(fmt::format("cannot read {} from the credential in '{}': {}", name, folder,
                              content.error()));
    }
    return content;
  }
  return std::string();
}

std::string checkEnv(std::string_view keyName, std::string_view defaultValue) {
  std::string value = OptionalEnv(keyName);
  if (!value.empty()) return value;
  if (!defaultValue.empty()) return std::string(defaultValue);
  log::Fatal(
      fmt::format("La variable d'environnement '{}' n'est pas correctement définie.", keyName));
}

std::string OptionalEnv(std::string_view keyName) {
  if (!IsSecret(keyName)) return PlainEnv(keyName);
  Result<std::string> value = ReadSecret(keyName);
  if (!value) log::Fatal(value.error());
  return *value;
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

// The CRM login, as the settings chose it: the OAuth 2.0 JWT bearer flow with
// a private key, the client credentials flow with a client secret, else the
// partner SOAP login of a user (being retired; either OAuth flow replaces the
// user's password and security token).
Result<salesforce::Crm> LoginAndSearch(const std::string& client_id, const CrmSettings& settings,
                                       HttpOptions http_options) {
  if (settings.login == CrmLogin::kJwtBearer) {
    std::string user = checkEnv("SALESFORCE_USER");
    std::string login_url = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
    Context().check = "CRM";
    return salesforce::JwtLoginAndSearchSalesforce(login_url, client_id, settings.api_version, user,
                                                   settings.key_file, http_options,
                                                   settings.jwt_audience, settings.skip_unchanged);
  }
  if (settings.login == CrmLogin::kClientCredentials) {
    std::string login_url = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
    Context().check = "CRM";
    return salesforce::ClientLoginAndSearchSalesforce(login_url, client_id, settings.api_version,
                                                      settings.client_secret, http_options,
                                                      settings.skip_unchanged);
  }
  std::string user = checkEnv("SALESFORCE_USER");
  std::string password = checkEnv("SALESFORCE_PWD");
  std::string token = checkEnv("SALESFORCE_SECURITY_TOKEN");
  std::string login_url = checkEnv("SALESFORCE_LOGIN_URL", kDefaultLoginUrl);
  Context().check = "CRM";
  return salesforce::LoginAndSearchSalesforce(login_url, client_id, settings.api_version, user,
                                              password, token, http_options,
                                              settings.skip_unchanged);
}

std::string RoleName(pano::HaRole role) {
  switch (role) {
    case pano::HaRole::kActive:
      return "active";
    case pano::HaRole::kPassive:
      return "passive";
    default:
      return "not active";
  }
}

// The server whose fleet is read: the first host that is active or has high
// availability disabled, each asked for its state in turn (and for a key
// first, unless one was given). A passive, suspended or non-functional peer
// is never read: the firewalls do not report to it.
void SelectServer(pano::Server& server, const std::vector<std::string>& hosts,
                  const std::string& api_key, const std::string& user,
                  const std::string& password) {
  if (hosts.size() == 1) {
    if (api_key.empty()) {
      Result<std::string> key = pano::GetTokenKey(server, user, password);
      if (!key) log::Fatal(key.error());
      server.panoTokenKey = std::move(*key);
    } else {
      server.panoTokenKey = api_key;
    }
    Result<pano::HaState> state = pano::RequestHaState(server);
    // A lone server that cannot tell its state is read as it always was: the
    // list requests that follow meet, and tell, whatever kept it silent.
    if (!state) return;
    const pano::HaRole role = pano::RoleOf(*state);
    if (!pano::Readable(role)) {
      log::Fatal(fmt::format(
          "management server '{}' is {} (high-availability state '{}'): only an active peer is "
          "read; name both peers of the pair in PANORAMA_HOST, separated by a comma",
          server.panoHost, RoleName(role), state->state));
    }
    return;
  }
  std::vector<std::string> states;
  for (const std::string& host : hosts) {
    server.panoHost = host;
    Result<std::string> key =
        api_key.empty() ? pano::GetTokenKey(server, user, password) : Result<std::string>(api_key);
    if (!key) {
      log::Error(fmt::format("management server '{}': {}", host, key.error()));
      states.push_back(fmt::format("'{}' gave no key", host));
      continue;
    }
    server.panoTokenKey = std::move(*key);
    Result<pano::HaState> state = pano::RequestHaState(server);
    if (!state) {
      log::Error(fmt::format("management server '{}': {}", host, state.error()));
      states.push_back(fmt::format("'{}' gave no state", host));
      continue;
    }
    const pano::HaRole role = pano::RoleOf(*state);
    if (pano::Readable(role)) {
      log::Info(
          role == pano::HaRole::kActive
              ? fmt::format("reading management server '{}' (high-availability state '{}')", host,
                            state->state)
              : fmt::format("reading management server '{}' (high availability disabled)", host));
      return;
    }
    log::Warn(fmt::format("management server '{}' is {} (high-availability state '{}'): not read",
                          host, RoleName(role), state->state));
    states.push_back(fmt::format("'{}' is {}", host, state->state));
  }
  std::string summary;
  for (const std::string& text : states) summary += (summary.empty() ? "" : ", ") + text;
  log::Fatal(fmt::format("no management server of PANORAMA_HOST can be read: {}", summary));
}

// --check: the webhook URL must be one a post can go to. A normal run finds
// out when it posts.
void CheckWebhookUrl(const std::string& teamsURL) {
  Context().check = "webhook URL";
  Result<url::UrlParts> parts = url::Parse(teamsURL);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->path.empty()) {
    log::Fatal(fmt::format("the webhook URL '{}' is not an http or https URL with a path",
                           url::MaskPath(teamsURL)));
  }
  CheckPassed(url::MaskPath(teamsURL));
  Context().check = "settings";
}

}  // namespace

State Init(const CommandLine& line) {
  if (Status loaded = loadEnvFile(); !loaded.ok()) log::Info(loaded.error());
  log::SetLevel(checkEnv("LOG_LEVEL", "debug"));
  log::Info(fmt::format("Synchronization job '{}' starting...", jobName));
  const RunMode mode = ReadRunMode(line.dry_run);
  const Result<long> stall_seconds = ParseStallSeconds(OptionalEnv(kStallSecondsSetting));
  if (!stall_seconds.ok()) log::Fatal(stall_seconds.error());
  Result<Operations> ops = ReadOperations();
  if (!ops) log::Fatal(ops.error());
  Context().ops = *ops;
  const HttpOptions http_options{.stall_seconds = *stall_seconds, .retries = ops->retries};
  Context().http_options = http_options;
  // Before the first request: two runs on one CRM would both find a new
  // firewall missing from their index and both create its record. A check
  // writes nothing and may run beside a run.
  if (line.command != Command::kCheck) {
    if (Result<std::string> lock = TakeSettingsFolderLock(); !lock) log::Fatal(lock.error());
  }
  StartRunDeadline();

  Result<std::vector<std::string>> pano_hosts = pano::SplitHosts(checkEnv("PANORAMA_HOST"));
  if (!pano_hosts) log::Fatal(pano_hosts.error());
  pano::Server server{
      .panoHost = pano_hosts->front(), .panoTokenKey = {}, .http = HttpClient(http_options)};
  // A key issued by the server's administrator replaces the user name and
  // password: the job then never asks for one.
  std::string api_key = OptionalEnv("PANORAMA_API_KEY");
  std::string panoUsername, panoPassword;
  if (api_key.empty()) {
    panoUsername = checkEnv("PANORAMA_USERNAME");
    panoPassword = checkEnv("PANORAMA_PASSWORD");
  }
  std::string teamsURL = checkEnv("TEAMS_URL");
  const Result<notifs::WebhookKind> webhook_kind =
      notifs::ParseWebhookKind(OptionalEnv(notifs::kWebhookKindSetting));
  if (!webhook_kind.ok()) log::Fatal(webhook_kind.error());
  Context().teamsURL = teamsURL;
  Context().webhook_kind = *webhook_kind;
  if (line.command == Command::kCheck) CheckWebhookUrl(teamsURL);
  Result<std::optional<notifs::TenantAuth>> teams_tenant = ReadTeamsTenant();
  if (!teams_tenant) log::Fatal(teams_tenant.error());
  Context().teams_tenant = *teams_tenant;
  Result<CrmSettings> crm_settings = ReadCrmSettings(kApiVersion, salesforce::kFirewallAccountId);
  if (!crm_settings) log::Fatal(crm_settings.error());

  Context().check = "management server";
  SelectServer(server, *pano_hosts, api_key, panoUsername, panoPassword);
  CheckPassed(api_key.empty() ? "API key obtained" : "API key from PANORAMA_API_KEY");

  Context().check = "settings";
  std::string client_id = checkEnv("SALESFORCE_CLIENT_ID");
  Result<salesforce::Crm> crm = LoginAndSearch(client_id, *crm_settings, http_options);
  if (!crm.ok()) log::Fatal(crm.error());
  crm->account_id = crm_settings->account_id;
  // Said after every SOAP login, once it went through: the runs that use it
  // start failing when it ends.
  if (crm_settings->login == CrmLogin::kSoap) {
    log::Warn(SoapLoginWarning());
  }
  CheckPassed(
      fmt::format("logged in, {} firewall records in the index", crm->mapSerialToID.size()));

  // "sucessfully": the line as operators' log filters know it.
  log::Debug("Initialization ending sucessfully");
  return State{.pano = std::move(server),
               .teamsURL = std::move(teamsURL),
               .webhook_kind = *webhook_kind,
               .teams_tenant = std::move(*teams_tenant),
               .crm = std::move(crm).value(),
               .mode = mode,
               .ops = *ops,
               .http_options = http_options};
}

}  // namespace kestrelsync::app
