// The CRM login by OAuth 2.0 client credentials, seen from outside: a whole
// run with it, the settings it needs and no longer needs, its refusals, and
// no client secret or access token on either stream whatever goes wrong.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// The "wrong client id" case exports this name to a job whose sandbox expects another one, and the
// fatal line below spells the same name out, so the two must change together.
const std::string kClientId = "KestrelSync";
// Standard output ends with this one line whatever made the token login fail; the cause goes to
// standard error.
const std::string kRefused = "[FTAL] Erreur à l'authentification pour 'KestrelSync'";
const std::string kGenericHostLine =
    "[crm] client credentials need the org's own domain as login URL "
    "(https://<domain>.my.salesforce.com), not ";

std::string Missing(const std::string& name) {
  return "[FTAL] La variable d'environnement '" + name + "' n'est pas correctement définie.";
}

class OAuthLogin : public ::testing::Test {
 protected:
  // Extra arguments follow the defaults. Six firewalls with two known to the CRM leave four to
  // create, the figures the whole run counts on.
  void Start(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--login", "oauth", "--fleet", "6", "--known", "2"};
    all.insert(all.end(), args.begin(), args.end());
    // The new sandbox is built before the assignment destroys the earlier one, so settings read
    // before a restart belong to a sandbox that is gone.
    sandbox_ = std::make_unique<SandboxProcess>(all);
  }
  // The sandbox's settings with some changed ("" value: removed).
  Env Settings(const Env& overrides = {}) const {
    return WithOverrides(sandbox_->settings(), overrides);
  }
  std::string LoginLine() const {
    const std::string url = sandbox_->settings().at("SALESFORCE_LOGIN_URL");
    // Dropping eight characters removes the https scheme and its slashes, leaving the host part as
    // the login line shows it.
    return "[crm] Client " + kClientId + " authenticated on " + url.substr(8) + ".";
  }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(OAuthLogin, WholeRunWithoutAnyUserSetting) {
  Start();
  const Env settings = Settings();
  // The sandbox must hand out a secret and no user setting, or a run could succeed through the
  // password login and prove nothing about this one.
  ASSERT_EQ(1u, settings.count("SALESFORCE_CLIENT_SECRET"));
  for (const char* name : {"SALESFORCE_USER", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN"}) {
    ASSERT_EQ(0u, settings.count(name)) << name;
  }

  // Once exported, once from .env as a user runs it: the second run updates
  // what the first created.
  const JobRun first = RunJob(dir_.path(), settings);
  EXPECT_EQ(0, first.exit_status) << first.out << first.err;
  Lines_ out = {kNoEnvFile, kStart, kInitDone};
  for (const std::string& line : Closing(0, 6)) out.push_back(line);
  EXPECT_EQ(out, Lines(first.out));
  EXPECT_EQ(Lines_{LoginLine()}, Lines(first.err));

  // Written after the first run, which had to find no file. The second run is given no exported
  // setting, so what it needs comes from here.
  dir_.Write(".env", EnvFileText(settings));
  const JobRun second = RunJob(dir_.path(), {});
  EXPECT_EQ(0, second.exit_status) << second.out << second.err;
  // With a .env present the line telling its absence goes, and the rest of the output must stay
  // the same.
  out.erase(out.begin());
  EXPECT_EQ(out, Lines(second.out));
  EXPECT_EQ(Lines_{LoginLine()}, Lines(second.err));

  const auto state = sandbox_->State();
  // 6 firewalls less the 2 known make 4 creations in the first run; the second adds none.
  EXPECT_EQ(4, state["crm"]["created"]);
  // The first run updates the 2 known records, the second all 6.
  EXPECT_EQ(2 + 6, state["crm"]["updated"]);
  EXPECT_EQ(6u, state["crm"]["records"].size());
  EXPECT_EQ(2u, state["webhook"]["reports"].size());
  const Lines_ requests = RequestLines(state);
  // The iterator range below takes four lines, so a shorter list must stop the test here.
  ASSERT_LE(4u, requests.size());
  EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200", "crm.token 200", "crm.query 200"}),
            Lines_(requests.begin(), requests.begin() + 4));
  EXPECT_EQ(2, Requests(state, "crm.token"));
  EXPECT_EQ(0, Requests(state, "crm.login"));
}

// The setting named in the fatal line shows which one is looked at first: with both the client id
// and the webhook URL gone, it is the webhook URL.
TEST_F(OAuthLogin, SettingsOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> removed;
    Env exported;
    Lines_ out;
    Lines_ requests;
  } cases[] = {
      {"client id missing",
       {"SALESFORCE_CLIENT_ID"},
       {},
       {kNoEnvFile, kStart, Missing("SALESFORCE_CLIENT_ID")},
       {}},
      {"webhook URL missing first",
       {"SALESFORCE_CLIENT_ID", "TEAMS_URL"},
       {},
       {kNoEnvFile, kStart, Missing("TEAMS_URL")},
       {}},
      // An empty secret is no secret: the password login and its settings.
      {"secret exported empty",
       {},
       {{"SALESFORCE_CLIENT_SECRET", ""}},
       {kNoEnvFile, kStart, Missing("SALESFORCE_USER")},
       {}},
  };
  for (const Case& c : cases) {
    Start();
    // The map is edited directly because an empty override would remove the variable, while the
    // last case needs it present and empty.
    Env env = Settings();
    for (const char* name : c.removed) env.erase(name);
    for (const auto& [name, value] : c.exported) env[name] = value;
    const JobRun run = RunJob(dir_.path(), env);
    EXPECT_EQ(1, run.exit_status) << c.name;
    EXPECT_EQ(c.out, Lines(run.out)) << c.name;
    EXPECT_EQ("", run.err) << c.name;
    EXPECT_EQ(c.requests, RequestLines(sandbox_->State())) << c.name;
  }
}

// A token answer fails in two ways: an HTTP error, whose status and body are shown, or a 200 whose
// body does not parse, where the parser's message is shown but not the body, which may hold a
// token.
TEST_F(OAuthLogin, RefusedOrUnreadableTokenAnswersAreFatal) {
  const std::string invalid_client =
      R"([crm] Failed resp.body:  {"error":"invalid_client","error_description":"invalid client credentials"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env overrides;
    // The parser's column is part of the expected text, so the two cases that break the answer
    // around the token fix its length at 24 characters.
    Lines_ err;
    const char* request;
  } cases[] = {
      {"wrong secret",
       {},
       {{"SALESFORCE_CLIENT_SECRET", "not-the-secret"}},
       {"[crm] request failed, 400", invalid_client},
       "crm.token 400"},
      {"wrong client id",
       {"--crm-client-id", "OtherApp"},
       {{"SALESFORCE_CLIENT_ID", kClientId}},
       {"[crm] request failed, 400", invalid_client},
       "crm.token 400"},
      {"server error",
       {"--fault", "crm.token:status=503"},
       {},
       {"[crm] request failed, 503",
        R"([crm] Failed resp.body:  {"error":"unknown_error","error_description":"retry your request"})"},
       "crm.token 503"},
      {"cut after the token",
       {"--crm-session", "AccessTokenOf24Letters00", "--fault", "crm.token:malformed"},
       {},
       {"[crm] error occurred parsing login response, token answer is not JSON: parse error at "
        "line 1, column 42: syntax error while parsing value - invalid string: missing closing "
        "quote"},
       "crm.token 200"},
      {"not UTF-8",
       {"--crm-session", "AccessTokenOf24Letters00", "--fault", "crm.token:encoding"},
       {},
       {"[crm] error occurred parsing login response, token answer is not JSON: parse error at "
        "line 1, column 43: syntax error while parsing value - invalid string: ill-formed UTF-8 "
        "byte"},
       "crm.token 200"},
      {"empty answer",
       {"--fault", "crm.token:reply=200:"},
       {},
       {"[crm] error occurred parsing login response, token answer is not JSON: parse error at "
        "line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
        "'[', '{', or a literal"},
       "crm.token 200"},
  };
  for (const Case& c : cases) {
    Start(c.args);
    const JobRun run = RunJob(dir_.path(), Settings(c.overrides));
    EXPECT_EQ(1, run.exit_status) << c.name;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart, kRefused}), Lines(run.out)) << c.name;
    EXPECT_EQ(c.err, Lines(run.err)) << c.name;
    // The list is exact: one token request even after a 503, with no second try and no index query
    // after it.
    EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200", c.request}),
              RequestLines(sandbox_->State()))
        << c.name;
  }
}

TEST_F(OAuthLogin, GenericLoginHostGetsNoSecret) {
  struct Case {
    const char* login_url;  // "": left unset, the default
    const char* shown;
  } cases[] = {
      {"", "https://login.salesforce.com"},
      {"https://test.salesforce.com", "https://test.salesforce.com"},
  };
  for (const Case& c : cases) {
    Start();
    const JobRun run = RunJob(dir_.path(), Settings({{"SALESFORCE_LOGIN_URL", c.login_url}}));
    EXPECT_EQ(1, run.exit_status) << c.shown;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart, kRefused}), Lines(run.out)) << c.shown;
    EXPECT_EQ(Lines_{kGenericHostLine + c.shown}, Lines(run.err)) << c.shown;
    EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200"}), RequestLines(sandbox_->State()))
        << c.shown;
  }
}

// Each scenario builds its own sandbox and folder, so no fixture is needed and no .env or record
// carries over to the next.
TEST(OAuthSecrets, NoCanaryReachesEitherStream) {
  const std::string secret = "CanaryClientSecret10";
  const std::string token = "CanaryAccessToken11";
  const std::string wrong = "CanaryWrongSecret12";
  struct Scenario {
    std::string name;
    std::vector<std::string> args;
    Env overrides;  // "" value: removed
  };
  // The two reply faults put a canary in the refused body itself, which matters because refused
  // bodies are printed on standard error in the cases above.
  std::vector<Scenario> scenarios = {
      {"clean run", {}, {}},
      {"wrong secret", {}, {{"SALESFORCE_CLIENT_SECRET", wrong}}},
      {"default login URL", {}, {{"SALESFORCE_LOGIN_URL", ""}}},
      {"login URL over http", {}, {{"SALESFORCE_LOGIN_URL", "http://127.0.0.1:1"}}},
      {"refusal echoing the secret",
       {"--fault", "crm.token:reply=400:client_secret=" + secret},
       {}},
      {"refusal holding a token",
       {"--fault", "crm.token:reply=401:{\"access_token\":\"" + token + "\"}"},
       {}},
      {"second index page refused", {"--page-size", "2", "--fault", "crm.query@2:refuse"}, {}},
  };
  for (const char* target : {"crm.token", "crm.query", "crm.create", "crm.update"}) {
    for (const char* kind : {"refuse", "status=500", "malformed", "encoding", "drop"}) {
      const std::string fault = std::string(target) + ":" + kind;
      scenarios.push_back({fault, {"--fault", fault}, {}});
    }
  }
  int clean_runs = 0;
  for (const Scenario& s : scenarios) {
    // Five firewalls with three known give two creations and three updates, so the faults on both
    // kinds of write have a request to hit.
    std::vector<std::string> args = {
        "--login", "oauth",         "--fleet", "5", "--known", "3", "--crm-client-secret",
        secret,    "--crm-session", token};
    args.insert(args.end(), s.args.begin(), s.args.end());
    SandboxProcess sandbox(args);
    const Env env = WithOverrides(sandbox.settings(), s.overrides);
    ScratchDir dir;
    const JobRun run = RunJob(dir.path(), env);
    // The exit status is left unchecked here, as a scenario may well fail; what counts is that
    // neither stream holds a canary.
    ExpectNoCanary(run, {secret, token, wrong}, s.name);
    if (s.name == "clean run") {
      // The canaries were in use: the run logged in with them and reported.
      EXPECT_EQ(0, run.exit_status) << run.out << run.err;
      clean_runs += sandbox.State()["webhook"]["reports"].size() == 1;
    }
  }
  // Fails if the clean run is renamed or posts no report; without it the loop could pass with
  // canaries that were never in use.
  EXPECT_EQ(1, clean_runs);
}

}  // namespace
}  // namespace kestrelsync::e2e
