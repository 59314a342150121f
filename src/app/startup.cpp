#include "app/startup.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "pano/ha.hpp"

namespace kestrelsync::app {
namespace {

// The CRM login, as the settings chose it: the OAuth 2.0 JWT bearer flow with
// a private key, the client credentials flow with a client secret, else the
// partner SOAP login of a user (being retired; either OAuth flow replaces the
// user's password and security token).
Result<salesforce::Crm> LoginAndSearch(const Settings& settings) {
  const CrmSettings& crm = settings.crm;
  const CrmLoginSettings& login = settings.crm_login;
  if (crm.login == CrmLogin::kJwtBearer) {
    return salesforce::JwtLoginAndSearchSalesforce(
        login.login_url, login.client_id, crm.api_version, login.user, *login.key,
        settings.http_options, crm.jwt_audience, crm.skip_unchanged);
  }
  if (crm.login == CrmLogin::kClientCredentials) {
    return salesforce::ClientLoginAndSearchSalesforce(login.login_url, login.client_id,
                                                      crm.api_version, crm.client_secret,
                                                      settings.http_options, crm.skip_unchanged);
  }
  return salesforce::LoginAndSearchSalesforce(login.login_url, login.client_id, crm.api_version,
                                              login.user, login.password, login.security_token,
                                              settings.http_options, crm.skip_unchanged);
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
// availability disabled, each asked for its state (and for a key first,
// unless one was given). A passive, suspended or non-functional peer is never
// read: the firewalls do not report to it.
Status SelectServer(pano::Server& server, const std::vector<std::string>& hosts,
                    const std::string& api_key, const std::string& user,
                    const std::string& password) {
  if (hosts.size() == 1) {
    if (api_key.empty()) {
      Result<std::string> key = pano::GetTokenKey(server, user, password);
      if (!key) return Fail(key.error());
      server.panoTokenKey = std::move(*key);
    } else {
      server.panoTokenKey = api_key;
    }
    Result<pano::HaState> state = pano::RequestHaState(server);
    // A lone server that cannot tell its state is read as it always was: the
    // list requests that follow meet, and tell, whatever kept it silent.
    if (!state) return Ok();
    const pano::HaRole role = pano::RoleOf(*state);
    if (!pano::Readable(role)) {
      return Fail(fmt::format(
          "management server '{}' is {} (high-availability state '{}'): only an active peer is "
          "read; name both peers of the pair in PANORAMA_HOST, separated by a comma",
          server.panoHost, RoleName(role), state->state));
    }
    return Ok();
  }
  // Every peer is asked until one with high availability disabled answers:
  // an active peer is read, but a second active one (split brain) is told.
  // What is said of a peer is said only up to the one read.
  struct Asked {
    std::string key;
    std::vector<std::pair<log::Level, std::string>> lines;
    std::string summary;  // why it is not read
  };
  std::vector<pano::Peer> peers;
  std::vector<Asked> asked;
  for (const std::string& host : hosts) {
    server.panoHost = host;
    Asked& peer = asked.emplace_back();
    pano::Peer& told = peers.emplace_back(pano::Peer{.host = host, .state = std::nullopt});
    Result<std::string> key =
        api_key.empty() ? pano::GetTokenKey(server, user, password) : Result<std::string>(api_key);
    if (!key) {
      peer.lines.emplace_back(log::Level::kError,
                              fmt::format("management server '{}': {}", host, key.error()));
      peer.summary = fmt::format("'{}' gave no key", host);
      continue;
    }
    peer.key = std::move(*key);
    server.panoTokenKey = peer.key;
    Result<pano::HaState> state = pano::RequestHaState(server);
    if (!state) {
      peer.lines.emplace_back(log::Level::kError,
                              fmt::format("management server '{}': {}", host, state.error()));
      peer.summary = fmt::format("'{}' gave no state", host);
      continue;
    }
    const pano::HaRole role = pano::RoleOf(*state);
    if (!pano::Readable(role)) {
      peer.lines.emplace_back(
          log::Level::kWarn,
          fmt::format("management server '{}' is {} (high-availability state '{}'): not read", host,
                      RoleName(role), state->state));
      peer.summary = fmt::format("'{}' is {}", host, state->state);
    }
    told.state = std::move(*state);
    if (role != pano::HaRole::kActive && pano::Readable(role)) break;
  }
  const pano::PeerChoice choice = pano::ChoosePeer(peers);
  const size_t told = choice.read ? *choice.read + 1 : asked.size();
  for (size_t i = 0; i < told; ++i) {
    for (const auto& [level, line] : asked[i].lines) {
      if (level == log::Level::kError) log::Error(line);
      if (level == log::Level::kWarn) log::Warn(line);
    }
  }
  if (choice.read) {
    const pano::Peer& read = peers[*choice.read];
    server.panoHost = read.host;
    server.panoTokenKey = asked[*choice.read].key;
    if (choice.warning) log::Warn(*choice.warning);
    log::Info(pano::RoleOf(*read.state) == pano::HaRole::kActive
                  ? fmt::format("reading management server '{}' (high-availability state '{}')",
                                read.host, read.state->state)
                  : fmt::format("reading management server '{}' (high availability disabled)",
                                read.host));
    return Ok();
  }
  std::string summary;
  for (const Asked& peer : asked) summary += (summary.empty() ? "" : ", ") + peer.summary;
  return Fail(fmt::format("no management server of PANORAMA_HOST can be read: {}", summary));
}

}  // namespace

Result<State> StartUp(const Settings& settings, CheckReporter& checks) {
  checks.Begin("management server");
  pano::Server server{.panoHost = settings.pano_hosts.front(),
                      .panoTokenKey = {},
                      .http = HttpClient(settings.http_options)};
  if (Status selected = SelectServer(server, settings.pano_hosts, settings.pano_api_key,
                                     settings.pano_user, settings.pano_password);
      !selected) {
    return Fail(selected.error());
  }
  checks.Passed(settings.pano_api_key.empty() ? "API key obtained"
                                              : "API key from PANORAMA_API_KEY");

  checks.Begin("CRM");
  Result<salesforce::Crm> crm = LoginAndSearch(settings);
  if (!crm) return Fail(crm.error());
  crm->account_id = settings.crm.account_id;
  // Said after every SOAP login, once it went through: the runs that use it
  // start failing when it ends.
  if (settings.crm.login == CrmLogin::kSoap) {
    log::Warn(SoapLoginWarning());
  }
  checks.Passed(
      fmt::format("logged in, {} firewall records in the index", crm->mapSerialToID.size()));

  // "sucessfully": the line as operators' log filters know it.
  log::Debug("Initialization ending sucessfully");
  return State{.pano = std::move(server), .crm = std::move(crm).value()};
}

}  // namespace kestrelsync::app
