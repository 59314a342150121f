// The services as they are now, seen from outside: the CRM's three logins and
// its API version in every path, the account of new records, tenant-only
// webhooks and their throttling, and management server pairs. No secret of
// any of them reaches either stream.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "e2e/harness.hpp"
#include "sandbox/tls.hpp"

namespace kestrelsync::e2e {
namespace {

const std::string kUser = "integration@kestrel-demo.example";
// Built from kUser, which must therefore stay above it: constants in one file are initialised in
// the order they are written.
const std::string kUserRefused = "[FTAL] Erreur à l'authentification pour '" + kUser + "'";
// Differs from the default account, 0012p00002MLt0VAAT, so a run that ignored the setting would be
// noticed.
const std::string kAccount = "001000000000042AAA";

// Canaries: every secret the new settings and flows handle.
const char* const kTeamsSecret = "CanaryTeamsSecret1";
const char* const kTeamsToken = "CanaryTeamsToken2";
const char* const kCrmSession = "CanaryCrmSession3";
const char* const kCrmPassword = "CanaryCrmPass4";
const char* const kCrmClientSecret = "CanaryCrmClientSecret5";
const char* const kWebhookSecret = "CanaryWebhook6";
const char* const kPanoPassword = "CanaryPanoPass7";
const char* const kPanoKey = "CanaryPanoKey8";

// Gives the sandbox each canary as the credential it stands for. The same eight values make up
// kCanaries, so a secret added to one list belongs in the other.
std::vector<std::string> CanaryArgs() {
  return {"--teams-client-secret", kTeamsSecret,     "--teams-token",    kTeamsToken,
          "--crm-session",         kCrmSession,      "--crm-password",   kCrmPassword,
          "--crm-client-secret",   kCrmClientSecret, "--webhook-secret", kWebhookSecret,
          "--pano-password",       kPanoPassword,    "--pano-key",       kPanoKey};
}

const std::vector<std::string> kCanaries = {kTeamsSecret,  kTeamsToken,      kCrmSession,
                                            kCrmPassword,  kCrmClientSecret, kWebhookSecret,
                                            kPanoPassword, kPanoKey};

// The private key file's content: neither its armour nor a line of its body.
void ExpectNoKey(const JobRun& run, const Env& settings, const std::string& scenario) {
  // The setting is there only when the job logs in with a key. Without it, or when the file cannot
  // be opened, the search is for the armour's words alone.
  auto file = settings.find("SALESFORCE_PRIVATE_KEY_FILE");
  std::vector<std::string> parts = {"PRIVATE KEY"};
  if (file != settings.end()) {
    std::ifstream in(file->second);
    for (std::string line; std::getline(in, line);) {
      // The dashed armour lines are covered by the fixed text. Lines of 16 characters or fewer,
      // such as a short last line, are left out because they could match harmless output by
      // chance.
      if (line.find("-----") == std::string::npos && line.size() > 16) parts.push_back(line);
    }
  }
  ExpectNoCanary(run, parts, scenario);
}

// Tests call Start first, since Run and the helpers read the settings of the sandbox it creates,
// then Run, then look at the sandbox's state. A test may call Start again, which replaces the
// sandbox and with it the requests and records seen so far.
class Services : public ::testing::Test {
 public:
  // The test's options come after the defaults and take their place: with "--known 2" a fleet of 4
  // leaves two records to create instead of three.
  void Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--fleet", "4", "--known", "1"};
    all.insert(all.end(), args.begin(), args.end());
    const std::vector<std::string> canaries = CanaryArgs();
    all.insert(all.end(), canaries.begin(), canaries.end());
    // The new sandbox is started before the assignment destroys the old one, so for a moment both
    // are running.
    sandbox_ = std::make_unique<SandboxProcess>(all);
  }
  // Each run is searched for canaries and for key material here, so the tests need no such check
  // for the usual secrets. The key check gets the overridden settings, so it reads the key file
  // the job was really given.
  JobRun Run(const Env& overrides = {}) {
    const Env env = WithOverrides(sandbox_->settings(), overrides);
    JobRun run = RunJob(dir_.path(), env);
    ExpectNoCanary(run, kCanaries, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ExpectNoKey(run, env, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    return run;
  }
  std::string CrmHost() const { return sandbox_->settings().at("SALESFORCE_LOGIN_URL").substr(8); }
  // The setting holds one host or two separated by a comma: from "h1,h2", 0 gives "h1" and 1 gives
  // "h2". With a single host, find gives npos, and both branches then return the whole string.
  std::string PanoHost(size_t n) const {
    const std::string hosts = sandbox_->settings().at("PANORAMA_HOST");
    const size_t comma = hosts.find(',');
    return n == 0 ? hosts.substr(0, comma) : hosts.substr(comma + 1);
  }
  std::string MaskedWebhook() const {
    const std::string url = sandbox_->settings().at("TEAMS_URL");
    return url.substr(0, url.find('/', 8)) + "/***";
  }

  // Declared before the sandbox so that it is destroyed after it. It stays the same when Start is
  // called again, so files written at the top of a test serve all its cases.
  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

// Runs the whole job once for each way to log in. Output, order of the first requests, record
// counts and the version in the CRM paths must all fit, and only the SOAP login prints its
// warning.
TEST_F(Services, EachLoginRunsWholeWithTheApiVersionInEveryPath) {
  struct Case {
    const char* login;
    Lines_ out;
    std::string err;
    std::string first_crm;
  } cases[] = {
      {"soap", Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone}, Closing(0, 4)}),
       "[crm] User " + kUser + " authenticated.", "crm.login 200"},
      {"oauth", Join({{kNoEnvFile, kStart, kInitDone}, Closing(0, 4)}), "", "crm.token 200"},
      {"jwt", Join({{kNoEnvFile, kStart, kInitDone}, Closing(0, 4)}), "", "crm.token 200"},
  };
  // Not const, because the loop fills in the expected error line of two of the cases.
  for (Case& c : cases) {
    // Two known records out of four give two updates and two creations, and one record a page
    // turns those two known records into two index pages.
    Start({"--login", c.login, "--api-version", "62.0", "--page-size", "1", "--known", "2"});
    // The line names the CRM's host, which is known only once the sandbox is running. The SOAP
    // case has its line from the start, as that one names no host.
    if (c.err.empty()) {
      c.err = std::string(c.login) == "jwt"
                  ? "[crm] User " + kUser + " authenticated on " + CrmHost() + "."
                  : "[crm] Client KestrelSync authenticated on " + CrmHost() + ".";
    }
    const JobRun run = Run();
    EXPECT_EQ(0, run.exit_status) << c.login << run.out << run.err;
    EXPECT_EQ(c.out, Lines(run.out)) << c.login;
    EXPECT_EQ(Lines_{c.err}, Lines(run.err)) << c.login;
    const auto state = sandbox_->State();
    EXPECT_EQ(2, state["crm"]["created"]) << c.login;
    EXPECT_EQ(2, state["crm"]["updated"]) << c.login;
    EXPECT_EQ(1u, state["webhook"]["reports"].size());
    const Lines_ requests = RequestLines(state);
    ASSERT_LE(3u, requests.size());
    // The management server comes first: key, high-availability state, and only then the CRM
    // login.
    EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200", c.first_crm}),
              Lines_(requests.begin(), requests.begin() + 3))
        << c.login;
    int versioned = 0;
    for (const auto& request : state["requests"]) {
      const std::string endpoint = request["endpoint"], path = request["path"];
      // Token requests are left out, since the version check below is for the SOAP and data paths
      // only.
      if (endpoint.rfind("crm.", 0) != 0 || endpoint == "crm.token") continue;
      const bool soap = endpoint == "crm.login";
      // rfind at position 0 returns 0 only for a prefix, so the version must stand at the very
      // start of the path.
      EXPECT_EQ(0u, path.rfind(soap ? "/services/Soap/u/62.0" : "/services/data/v62.0/", 0))
          << c.login << " " << endpoint << " " << path;
      ++versioned;
    }
    // Login or not, two index pages, two creations and two updates.
    EXPECT_EQ(std::string(c.login) == "soap" ? 7 : 6, versioned) << c.login;
    // With the key-based login, the settings must hold no password, token or client secret that
    // the job could have used instead.
    if (std::string(c.login) == "jwt") {
      const Env settings = sandbox_->settings();
      for (const char* name :
           {"SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN", "SALESFORCE_CLIENT_SECRET"}) {
        EXPECT_EQ(0u, settings.count(name)) << name;
      }
    }
  }
}

// Each case spoils the settings in one way: a version without its minor part, a well-formed
// version that the SOAP login no longer has, an Id of 14 characters, two of three settings that go
// together, an audience without a scheme, and three hosts.
TEST_F(Services, BadCrmSettingsEndTheStartBeforeAnyRequest) {
  struct Case {
    const char* login;
    Env overrides;
    std::string fatal;
  } cases[] = {
      {"soap",
       {{"SALESFORCE_API_VERSION", "62"}},
       "[FTAL] invalid SALESFORCE_API_VERSION '62': expected a version such as 62.0 (unset: "
       "54.0)"},
      {"soap",
       {{"SALESFORCE_API_VERSION", "65.0"}},
       "[FTAL] SALESFORCE_API_VERSION 65.0 has no SOAP login() (removed in API version 65.0): set "
       "SALESFORCE_PRIVATE_KEY_FILE (JWT bearer) or SALESFORCE_CLIENT_SECRET (client credentials) "
       "to log in, or a version below 65.0"},
      {"jwt",
       {{"SALESFORCE_ACCOUNT_ID", "0012p00002MLt0"}},
       "[FTAL] invalid SALESFORCE_ACCOUNT_ID '0012p00002MLt0': expected the 15- or 18-character "
       "Id of an account record (unset: 0012p00002MLt0VAAT)"},
      {"soap",
       {{"TEAMS_TENANT_ID", "contoso.onmicrosoft.com"}, {"TEAMS_CLIENT_ID", "c"}},
       "[FTAL] TEAMS_TENANT_ID, TEAMS_CLIENT_ID and TEAMS_CLIENT_SECRET go together: "
       "TEAMS_CLIENT_SECRET is not set"},
      {"jwt",
       {{"SALESFORCE_JWT_AUDIENCE", "login.salesforce.com"}},
       "[FTAL] invalid SALESFORCE_JWT_AUDIENCE 'login.salesforce.com': expected the https URL "
       "the org's token endpoint names itself by, such as https://<domain>.my.salesforce.com "
       "(unset: the origin of SALESFORCE_LOGIN_URL)"},
      {"soap",
       {{"PANORAMA_HOST", "a,b,c"}},
       "[FTAL] invalid PANORAMA_HOST 'a,b,c': 3 hosts, at most 2 (the two of a high-availability "
       "pair)"},
  };
  for (const Case& c : cases) {
    Start({"--login", c.login});
    const JobRun run = Run(c.overrides);
    EXPECT_EQ(1, run.exit_status) << c.fatal;
    // The whole output is compared, so the fatal line must be the last one and nothing may follow
    // it.
    EXPECT_EQ((Lines_{kNoEnvFile, kStart, c.fatal}), Lines(run.out));
    EXPECT_EQ("", run.err);
    // The empty list covers the management server too: the settings are checked before the job
    // contacts anything.
    EXPECT_EQ(Lines_{}, RequestLines(sandbox_->State())) << c.fatal;
  }
}

// Reads the bodies the sandbox logged. A creation must carry the configured account, while an
// update must leave the field out, so that the account of an existing record is not touched.
TEST_F(Services, TheAccountGoesOnCreationsOnly) {
  Start({"--login", "jwt", "--known", "2"});
  const JobRun run = Run({{"SALESFORCE_ACCOUNT_ID", kAccount}});
  EXPECT_EQ(0, run.exit_status) << run.out << run.err;
  int created = 0, updated = 0;
  const auto state = sandbox_->State();
  for (const auto& request : state["requests"]) {
    if (request["endpoint"] != "crm.create" && request["endpoint"] != "crm.update") continue;
    // The log keeps each body as text, so it has to be parsed a second time.
    const auto body = nlohmann::json::parse(request["body"].get<std::string>());
    if (request["endpoint"] == "crm.create") {
      // An absent field reads as an empty string, which fails the comparison with the body shown
      // instead of throwing.
      EXPECT_EQ(kAccount, body.value("Compte__c", "")) << body;
      ++created;
    } else {
      EXPECT_FALSE(body.contains("Compte__c")) << body;
      ++updated;
    }
  }
  // Fleet 4 with 2 known gives two of each. Without these counts, the loop would also pass if it
  // met no such request.
  EXPECT_EQ(2, created);
  EXPECT_EQ(2, updated);
}

TEST_F(Services, AKeyFileThatCannotSignOrIsRefusedEndsTheStart) {
  // A sound RSA key that the sandbox was not set up with: signing works, and the refusal comes
  // from the CRM.
  const std::string other = dir_.Write("other.pem", sandbox::MakeRsaKeyPem());
  // The CA's key is an elliptic-curve one, which cannot make an RS256 signature.
  const std::string ec = dir_.Write("ec.pem", sandbox::MakeCa().key_pem);
  // A key that cannot sign is a bad setting: the start ends before any request.
  // One the CRM refuses ends it at the login.
  const std::string refused = "[FTAL] Erreur à l'authentification pour '";
  // The lists for the error stream and the requests are empty where the setting itself is bad. The
  // refused logins have both, with the request log ending at the token's 400.
  struct Case {
    std::string name;
    Env overrides;
    std::string fatal;
    Lines_ err;
    Lines_ requests;
  } cases[] = {
      {"missing file",
       {{"SALESFORCE_PRIVATE_KEY_FILE", dir_.path() + "/none.pem"}},
       "[FTAL] SALESFORCE_PRIVATE_KEY_FILE: private key file '" + dir_.path() +
           "/none.pem': cannot be opened",
       {},
       {}},
      {"EC key",
       {{"SALESFORCE_PRIVATE_KEY_FILE", ec}},
       "[FTAL] SALESFORCE_PRIVATE_KEY_FILE: private key file '" + ec +
           "': not an RSA key (RS256 signs with RSA)",
       {},
       {}},
      {"key of another app",
       {{"SALESFORCE_PRIVATE_KEY_FILE", other}},
       refused + kUser + "'",
       {"[crm] request failed, 400",
        R"([crm] Failed resp.body:  {"error":"invalid_grant","error_description":"invalid assertion: signature invalid"})"},
       {"pano.keygen 200", "pano.ha 200", "crm.token 400"}},
      {"another user",
       {{"SALESFORCE_USER", "someone@kestrel-demo.example"}},
       refused + "someone@kestrel-demo.example'",
       {"[crm] request failed, 400",
        R"([crm] Failed resp.body:  {"error":"invalid_grant","error_description":"user hasn't approved this consumer"})"},
       {"pano.keygen 200", "pano.ha 200", "crm.token 400"}},
  };
  for (const Case& c : cases) {
    // Started anew for each case, so that the request log holds that case alone. The key files are
    // in dir_ and stay usable.
    Start({"--login", "jwt"});
    const JobRun run = Run(c.overrides);
    EXPECT_EQ(1, run.exit_status) << c.name;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart, c.fatal}), Lines(run.out)) << c.name;
    EXPECT_EQ(c.err, Lines(run.err)) << c.name;
    EXPECT_EQ(c.requests, RequestLines(sandbox_->State())) << c.name;
  }
}

// An External Client App takes only the audience it was made for (a My
// Domain, an Experience Cloud site): the login URL's origin is refused until
// SALESFORCE_JWT_AUDIENCE names it.
TEST_F(Services, TheJwtAudienceIsTheLoginOriginUnlessSet) {
  const std::string site = "https://kestrel-demo.my.site.com/partners";
  const std::string refused =
      R"([crm] Failed resp.body:  {"error":"invalid_grant","error_description":"audience is invalid"})";
  // The sandbox options set the audience the CRM accepts and the overrides set the one the job
  // claims. The login works only when the two agree, as in the first row, where neither is given
  // and both sides use the login URL's origin.
  struct Case {
    const char* name;
    std::vector<std::string> sandbox;
    Env overrides;
    // The third row is true although its setting ends in a slash that the sandbox's audience
    // lacks: the slash must make no difference.
    bool logged_in;
  } cases[] = {
      {"origin, by default", {}, {}, true},
      {"origin refused by the app", {"--jwt-audience", site}, {}, false},
      {"the app's audience set",
       {"--jwt-audience", site},
       {{"SALESFORCE_JWT_AUDIENCE", site + "/"}},
       true},
      {"another audience set", {}, {{"SALESFORCE_JWT_AUDIENCE", site}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--login", "jwt"};
    args.insert(args.end(), c.sandbox.begin(), c.sandbox.end());
    Start(args);
    const JobRun run = Run(c.overrides);
    EXPECT_EQ(c.logged_in ? 0 : 1, run.exit_status) << c.name << run.out << run.err;
    const Lines_ err = Lines(run.err);
    if (c.logged_in) {
      EXPECT_EQ(Lines_{"[crm] User " + kUser + " authenticated on " + CrmHost() + "."}, err)
          << c.name;
    } else {
      // The CRM's own reason goes to the error stream, while the output gets only the general
      // fatal line.
      EXPECT_EQ((Lines_{"[crm] request failed, 400", refused}), err) << c.name;
      EXPECT_EQ((Lines_{kNoEnvFile, kStart, kUserRefused}), Lines(run.out)) << c.name;
    }
  }
}

// Crosses both webhook kinds with and without a tenant. The output must be the same in all four
// runs, so only the sandbox's state tells whether a token was fetched and sent.
TEST_F(Services, TenantOnlyWebhooksOfBothKindsGetTheirBearer) {
  for (const char* kind : {"connector", "workflow"}) {
    for (bool tenant : {false, true}) {
      std::vector<std::string> args = {"--webhook-kind", kind};
      if (tenant) args.push_back("--teams-tenant");
      Start(args);
      const JobRun run = Run();
      EXPECT_EQ(0, run.exit_status) << kind << tenant << run.out;
      EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone}, Closing(0, 4)}),
                Lines(run.out))
          << kind << tenant;
      const auto state = sandbox_->State();
      ASSERT_EQ(1u, state["webhook"]["reports"].size());
      EXPECT_EQ(tenant, state["webhook"]["reports"][0]["bearer"]);
      // One report needs one token request, and without a tenant none may be made.
      EXPECT_EQ(tenant ? 1 : 0, Requests(state, "webhook.token"));
    }
  }
}

// A report that cannot be delivered must not fail the job: the exit status stays 0, and the
// failure is told in error lines that name the masked webhook, even when it was the token that was
// refused.
TEST_F(Services, RefusedTenantTokensAreReportFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env overrides;
    // A function rather than a fixed list, because the lines hold the webhook's address and the
    // client Id, which are known only after Start.
    std::function<Lines_(const Services&)> lines;
    // How many posts the webhook kept: 1 when the job posts without a token and is refused there,
    // 0 when the token itself is refused and nothing is posted.
    int posts;
  } cases[] = {
      {"webhook wants a token none is sent",
       {"--teams-tenant", "--webhook-kind", "workflow"},
       {{"TEAMS_TENANT_ID", ""}, {"TEAMS_CLIENT_ID", ""}, {"TEAMS_CLIENT_SECRET", ""}},
       [](const Services& t) -> Lines_ {
         return {
             "[ERRO] Erreur pour la requete POST vers '" + t.MaskedWebhook() +
                 "' code de retour HTTP : 401",
             "",
             R"([ERRO] {"error":{"code":"MisMatchingOAuthClaims","message":"One or more claims either missing or does not match with the open authentication access control policy."}})"};
       },
       1},
      {"expired secret",
       {"--teams-tenant", "--fault", "webhook.token:refuse"},
       {},
       [](const Services& t) -> Lines_ {
         return {"[ERRO] Erreur pour la requete POST vers '" + t.MaskedWebhook() +
                     "' code de retour HTTP : 401",
                 "",
                 "[ERRO] invalid_client: AADSTS7000222: The provided client secret keys for app '" +
                     t.sandbox_->settings().at("TEAMS_CLIENT_ID") + "' are expired."};
       },
       0},
      {"wrong secret",
       {"--teams-tenant"},
       {{"TEAMS_CLIENT_SECRET", "CanaryWrongTeamsSecret9"}},
       [](const Services& t) -> Lines_ {
         return {"[ERRO] Erreur pour la requete POST vers '" + t.MaskedWebhook() +
                     "' code de retour HTTP : 401",
                 "",
                 "[ERRO] invalid_client: AADSTS7000215: Invalid client secret provided. Ensure the "
                 "secret being sent in the request is the client secret value, not the client "
                 "secret ID, for a secret added to app '" +
                     t.sandbox_->settings().at("TEAMS_CLIENT_ID") + "'."};
       },
       0},
  };
  for (const Case& c : cases) {
    Start(c.args);
    const JobRun run = Run(c.overrides);
    // The wrong secret is not in kCanaries, so Run does not look for it and it is searched for
    // here.
    ExpectNoCanary(run, {"CanaryWrongTeamsSecret9"}, c.name);
    EXPECT_EQ(0, run.exit_status) << c.name;
    const Lines_ out = Lines(run.out);
    // Guards the indexing below: four opening lines, three failure lines and the summary line
    // reach index 7.
    ASSERT_LE(9u, out.size()) << c.name << run.out;
    EXPECT_EQ(kSoapWarning, out[2]) << c.name;
    const Lines_ failure = c.lines(*this);
    EXPECT_EQ(failure, Lines_(out.begin() + 4, out.begin() + 4 + failure.size())) << c.name;
    // Only the start of the line is compared; the text after the colon is left open.
    EXPECT_EQ(0u, out[4 + failure.size()].rfind(
                      "[ERRO] failed sending report to url '" + MaskedWebhook() + "' :", 0))
        << c.name;
    EXPECT_EQ(c.posts, static_cast<int>(sandbox_->State()["webhook"]["reports"].size()));
  }
}

TEST_F(Services, AThrottledReportIsPostedOnceMoreAfterTheWaitAsked) {
  // The first request to the webhook's port asks the token, the second posts.
  Start({"--teams-tenant", "--webhook-kind", "workflow", "--fault", "webhook@2:status=429"});
  const JobRun run = Run();
  EXPECT_EQ(0, run.exit_status) << run.out;
  // The warning must stand between the end of the initialisation and the closing lines, with the
  // rest of the output as in a run without throttling.
  EXPECT_EQ(
      Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone,
             "[WARN] POST to '" + MaskedWebhook() + "' throttled (HTTP 429): one more try in 1 s"},
            Closing(0, 4)}),
      Lines(run.out));
  const auto state = sandbox_->State();
  const Lines_ requests = RequestLines(state);
  ASSERT_LE(3u, requests.size());
  // The log ends with one token request and two posts, so the second post reuses the token of the
  // first.
  EXPECT_EQ((Lines_{"webhook.token 200", "webhook.workflow 429", "webhook.workflow 202"}),
            Lines_(requests.end() - 3, requests.end()));
  // The throttled post is not kept as a report, and the one that got through must still carry its
  // bearer.
  ASSERT_EQ(1u, state["webhook"]["reports"].size());
  EXPECT_TRUE(state["webhook"]["reports"][0]["bearer"]);
}

// Checks which peer is read from three sides: the lines printed, the order of requests to each
// peer, and the records created in the end.
TEST_F(Services, APairIsReadFromItsActivePeer) {
  struct Case {
    // One state for each peer, in the order in which PANORAMA_HOST names them.
    const char* ha;
    Env overrides;
    std::function<Lines_(const Services&)> lines;
    Lines_ requests;  // "peer endpoint status"
  } cases[] = {
      {"passive,active",
       {},
       [](const Services& t) -> Lines_ {
         return {"[WARN] management server '" + t.PanoHost(0) +
                     "' is passive (high-availability state 'passive'): not read",
                 "[INFO] reading management server '" + t.PanoHost(1) +
                     "' (high-availability state 'active')"};
       },
       {"1 pano.keygen 200", "1 pano.ha 200", "2 pano.keygen 200", "2 pano.ha 200",
        "2 pano.licenses 200", "2 pano.devices 200"}},
      {"secondary-passive,primary-active",
       {{"PANORAMA_API_KEY", kPanoKey}, {"PANORAMA_USERNAME", ""}, {"PANORAMA_PASSWORD", ""}},
       [](const Services& t) -> Lines_ {
         // With an issued API key neither peer is asked for one, so the expected requests of this
         // case start with the high-availability state.
         return {"[WARN] management server '" + t.PanoHost(0) +
                     "' is passive (high-availability state 'secondary-passive'): not read",
                 "[INFO] reading management server '" + t.PanoHost(1) +
                     "' (high-availability state 'primary-active')"};
       },
       {"1 pano.ha 200", "2 pano.ha 200", "2 pano.licenses 200", "2 pano.devices 200"}},
      // The peer after an active one is asked too: a second active peer is
      // told (split brain), and the first is read as before.
      {"active,passive",
       {},
       [](const Services& t) -> Lines_ {
         // The passive second peer gets no warning, as the active one was found before it.
         return {"[INFO] reading management server '" + t.PanoHost(0) +
                 "' (high-availability state 'active')"};
       },
       {"1 pano.keygen 200", "1 pano.ha 200", "2 pano.keygen 200", "2 pano.ha 200",
        "1 pano.licenses 200", "1 pano.devices 200"}},
      {"active,active",
       {},
       [](const Services& t) -> Lines_ {
         // Two active peers are a warning and not an error: the first one named wins, and the
         // requests are the same as for an active and a passive peer.
         return {"[WARN] management servers '" + t.PanoHost(0) + "' and '" + t.PanoHost(1) +
                     "' are both active (high-availability states 'active' and 'active'): "
                     "reading '" +
                     t.PanoHost(0) +
                     "', the first named in PANORAMA_HOST; the pair's peers do not see each "
                     "other (split brain)",
                 "[INFO] reading management server '" + t.PanoHost(0) +
                     "' (high-availability state 'active')"};
       },
       {"1 pano.keygen 200", "1 pano.ha 200", "2 pano.keygen 200", "2 pano.ha 200",
        "1 pano.licenses 200", "1 pano.devices 200"}},
  };
  for (const Case& c : cases) {
    Start({"--ha", c.ha});
    const JobRun run = Run(c.overrides);
    EXPECT_EQ(0, run.exit_status) << c.ha << run.out;
    // The peer lines come right after the start line and before the CRM login's warning, because
    // the peer is chosen first.
    EXPECT_EQ(
        Join({{kNoEnvFile, kStart}, c.lines(*this), {kSoapWarning, kInitDone}, Closing(0, 4)}),
        Lines(run.out))
        << c.ha;
    Lines_ pano;
    const auto state = sandbox_->State();
    for (const auto& request : state["requests"]) {
      // Requests to the CRM and the webhook are skipped, so the comparison covers the management
      // servers' requests in full and in order.
      if (request["service"] != "pano") continue;
      pano.push_back(std::to_string(request["peer"].get<int>()) + " " +
                     request["endpoint"].get<std::string>() + " " +
                     std::to_string(request["status"].get<int>()));
    }
    EXPECT_EQ(c.requests, pano) << c.ha;
    // One of the four firewalls is known, so three records are created, whichever peer was read.
    EXPECT_EQ(3, state["crm"]["created"]) << c.ha;
  }
}

// Without an active peer the job must stop before it reads a list or touches the CRM. A single
// host gets advice to name both peers, and a pair gets one line with the state of each.
TEST_F(Services, APeerThatIsNotActiveIsNeverRead) {
  struct Case {
    const char* ha;
    std::function<std::string(const Services&)> fatal;
    Lines_ before;
  } cases[] = {
      {"passive",
       [](const Services& t) {
         return "[FTAL] management server '" + t.PanoHost(0) +
                "' is passive (high-availability state 'passive'): only an active peer is read; "
                "name both peers of the pair in PANORAMA_HOST, separated by a comma";
       },
       {}},
      {"suspended",
       [](const Services& t) {
         return "[FTAL] management server '" + t.PanoHost(0) +
                "' is not active (high-availability state 'suspended'): only an active peer is "
                "read; name both peers of the pair in PANORAMA_HOST, separated by a comma";
       },
       {}},
      {"passive,non-functional",
       [](const Services& t) {
         return "[FTAL] no management server of PANORAMA_HOST can be read: '" + t.PanoHost(0) +
                "' is passive, '" + t.PanoHost(1) + "' is non-functional";
       },
       {}},
  };
  for (const Case& c : cases) {
    Start({"--ha", c.ha});
    const JobRun run = Run();
    EXPECT_EQ(1, run.exit_status) << c.ha;
    const Lines_ out = Lines(run.out);
    // Makes sure there is a last line to look at.
    ASSERT_LE(3u, out.size()) << run.out;
    // Only the last line is compared, so lines about single peers may come before it.
    EXPECT_EQ(c.fatal(*this), out.back()) << c.ha;
    const auto state = sandbox_->State();
    EXPECT_EQ(0, Requests(state, "pano.licenses")) << c.ha;
    EXPECT_EQ(0, Requests(state, "pano.devices")) << c.ha;
    // Just the seeded record is there: nothing was created on the strength of a fleet that was not
    // read.
    EXPECT_EQ(1u, state["crm"]["records"].size()) << c.ha;
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
