// Start-up of the built job as seen from outside: the settings it requires
// and in which order, the log level, the .env file, and the failures that end
// it before any firewall is read.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// Compared as a whole line with the job's output, so the wording and the accent must match byte
// for byte.
std::string Missing(const std::string& name) {
  return "[FTAL] La variable d'environnement '" + name + "' n'est pas correctement définie.";
}

// Takes the settings by value, so the sandbox's own map stays whole for the next case. An erased
// name is absent, which is not the same as a name exported empty.
Env Without(Env env, std::initializer_list<const char*> names) {
  for (const char* name : names) env.erase(name);
  return env;
}

// Each test gets a new fixture, hence an empty directory, but the directory is shared by all runs
// inside one test: a .env written there stays until the test ends.
class Startup : public ::testing::Test {
 protected:
  // Replaces the sandbox, so the request log starts again from nothing. The new one is built
  // before the old one is destroyed; don't keep a reference from settings() across a call.
  void Start(const std::vector<std::string>& args = {"--fleet", "2", "--known", "1"}) {
    sandbox_ = std::make_unique<SandboxProcess>(args);
  }
  // Valid only after Start(): until then sandbox_ is null.
  const Env& settings() const { return sandbox_->settings(); }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

// Single omissions show that a setting is required; the pairs show the order. PANORAMA_HOST is
// reported before TEAMS_URL, and TEAMS_URL before SALESFORCE_SECURITY_TOKEN.
TEST_F(Startup, FirstMissingSettingEndsTheRun) {
  struct Case {
    // The list only points at its elements, which live as long as the array of cases; a Case
    // copied out of this scope would dangle.
    std::initializer_list<const char*> missing;
    const char* reported;
    Lines_ requests;  // what reached the stand-ins: nothing, every setting is read first
  } cases[] = {
      {{"PANORAMA_HOST"}, "PANORAMA_HOST", {}},
      {{"PANORAMA_USERNAME"}, "PANORAMA_USERNAME", {}},
      {{"PANORAMA_PASSWORD"}, "PANORAMA_PASSWORD", {}},
      {{"TEAMS_URL"}, "TEAMS_URL", {}},
      {{"PANORAMA_HOST", "TEAMS_URL"}, "PANORAMA_HOST", {}},
      {{"SALESFORCE_CLIENT_ID"}, "SALESFORCE_CLIENT_ID", {}},
      {{"SALESFORCE_USER"}, "SALESFORCE_USER", {}},
      {{"SALESFORCE_PWD"}, "SALESFORCE_PWD", {}},
      {{"SALESFORCE_SECURITY_TOKEN", "TEAMS_URL"}, "TEAMS_URL", {}},
      {{"SALESFORCE_SECURITY_TOKEN"}, "SALESFORCE_SECURITY_TOKEN", {}},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case, so that the requests compared below belong to this run alone.
    Start();
    const JobRun run = RunJob(dir_.path(), Without(settings(), c.missing));
    EXPECT_EQ(1, run.exit_status) << c.reported;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart, Missing(c.reported)}), Lines(run.out));
    EXPECT_EQ("", run.err) << c.reported;
    EXPECT_EQ(c.requests, RequestLines(sandbox_->State())) << c.reported;
  }
}

// No sandbox is started: the run ends at the first setting, before it has an address to contact.
TEST_F(Startup, EmptyEnvironmentAsksForTheManagementServerFirst) {
  const JobRun run = RunJob(dir_.path(), {});
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ((Lines_{kNoEnvFile, kStart, Missing("PANORAMA_HOST")}), Lines(run.out));
  EXPECT_EQ("", run.err);
}

// One sandbox serves all the runs. The closing lines depend only on the failures and the total, 0
// of 2, so they are the same for each run.
TEST_F(Startup, LogLevelChoosesTheLinesWritten) {
  Start();
  const Lines_ info = {kNoEnvFile,       kStart,           kSoapWarning,
                       Closing(0, 2)[0], Closing(0, 2)[1], Closing(0, 2)[2]};
  // Differs from the info list by kInitDone alone, the one line that separates the two levels
  // here.
  const Lines_ debug = {kNoEnvFile,       kStart,           kSoapWarning,    kInitDone,
                        Closing(0, 2)[0], Closing(0, 2)[1], Closing(0, 2)[2]};
  // An empty level acts as debug, and case is ignored. The value is neither trimmed nor completed:
  // " info" and "inf" silence the log as "disabled" does. kNoEnvFile appears whatever the level.
  struct Case {
    const char* level;
    Lines_ lines;
  } cases[] = {
      {"", debug},
      {"debug", debug},
      {"DEBUG", debug},
      {"info", info},
      {"Info", info},
      {"warn", {kNoEnvFile, kSoapWarning}},
      {"WARN", {kNoEnvFile, kSoapWarning}},
      {"Warning", {kNoEnvFile, kSoapWarning}},
      {"error", {kNoEnvFile}},
      {"fatal", {kNoEnvFile}},
      {"disabled", {kNoEnvFile}},
      {" info", {kNoEnvFile}},
      {"inf", {kNoEnvFile}},
  };
  for (const Case& c : cases) {
    Env env = settings();
    env["LOG_LEVEL"] = c.level;
    const JobRun run = RunJob(dir_.path(), env);
    EXPECT_EQ(0, run.exit_status) << "'" << c.level << "'";
    EXPECT_EQ(c.lines, Lines(run.out)) << "'" << c.level << "'";
    // The CRM client's lines do not follow the level.
    EXPECT_EQ(Lines_{"[crm] User " + settings().at("SALESFORCE_USER") + " authenticated."},
              Lines(run.err))
        << "'" << c.level << "'";
  }
}

TEST_F(Startup, LoggingOffEndsSilently) {
  Start();
  // The file must exist, or the kNoEnvFile line, which ignores the level, would break the empty
  // output expected below. TEAMS_URL is left out to make the run fail.
  dir_.Write(".env", EnvFileText(Without(settings(), {"TEAMS_URL"})));
  for (const char* level : {" info", "disable", "nonsense"}) {
    const JobRun run = RunJob(dir_.path(), {{"LOG_LEVEL", level}});
    // With logging off even the fatal line is dropped, so the exit status is the only sign of the
    // failure.
    EXPECT_EQ(1, run.exit_status) << level;
    EXPECT_EQ("", run.out) << level;
    EXPECT_EQ("", run.err) << level;
  }
}

TEST_F(Startup, EnvFileNeverOverridesTheEnvironment) {
  Start();
  dir_.Write(".env", EnvFileText(settings()));
  // Exported empty: present, so the file's value is ignored and it counts as missing.
  const JobRun run = RunJob(dir_.path(), {{"TEAMS_URL", ""}});
  EXPECT_EQ(1, run.exit_status);
  // PANORAMA_HOST is read before TEAMS_URL and comes only from the file here, so reaching
  // TEAMS_URL also proves that the file was loaded.
  EXPECT_EQ((Lines_{kStart, Missing("TEAMS_URL")}), Lines(run.out));
  EXPECT_TRUE(RequestLines(sandbox_->State()).empty());
}

TEST_F(Startup, RefusedCrmLoginIsFatal) {
  for (const char* setting : {"SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN", "SALESFORCE_USER"}) {
    Start();
    Env env = settings();
    // The value is wrong but present: it passes the check for missing settings and is refused only
    // at login.
    env[setting] += "x";
    const JobRun run = RunJob(dir_.path(), env);
    EXPECT_EQ(1, run.exit_status) << setting;
    // The user is read from the changed copy, so in the SALESFORCE_USER case the message carries
    // the added "x".
    EXPECT_EQ((Lines_{kNoEnvFile, kStart,
                      "[FTAL] Erreur à l'authentification pour '" + env["SALESFORCE_USER"] + "'"}),
              Lines(run.out))
        << setting;
    const Lines_ err = Lines(run.err);
    ASSERT_EQ(2u, err.size()) << run.err;
    EXPECT_EQ("[crm] request failed, 500", err[0]);
    // rfind with position 0 tests for a prefix: it returns 0 only when the line starts with the
    // text.
    EXPECT_EQ(0u, err[1].rfind("[crm] Failed resp.body:  <?xml", 0)) << err[1];
    EXPECT_NE(std::string::npos, err[1].find("<faultcode>sf:INVALID_LOGIN</faultcode>"));
    // The management server is asked for its key and its state before the CRM login, and nothing
    // follows the refusal.
    EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200", "crm.login 500"}),
              RequestLines(sandbox_->State()))
        << setting;
  }
}

TEST_F(Startup, RefusedIndexQueryIsFatal) {
  Start({"--fleet", "2", "--known", "1", "--fault", "crm.query:status=500"});
  const JobRun run = RunJob(dir_.path(), WithOverrides(settings(), kOneTry));
  EXPECT_EQ(1, run.exit_status);
  // Joins the message and errorCode of the JSON body that appears raw on the error stream below.
  const std::string error =
      "[crm] Error. http code: 500 Error Message:  An unexpected error occurred. Please include "
      "this ErrorId if you contact support: 1234567890-12345 Error Code: UNKNOWN_EXCEPTION";
  EXPECT_EQ((Lines_{kNoEnvFile, kStart,
                    "[FTAL] Erreur '" + error + "' pendant la requete : " + kIndexQuery}),
            Lines(run.out));
  // The first line shows that the login succeeded. The address holds the index query form-encoded,
  // a space as "+" and a comma as "%2C", so a change to the queried fields must be made here too.
  EXPECT_EQ((Lines_{"[crm] User " + settings().at("SALESFORCE_USER") + " authenticated.",
                    "[crm] request failed, 500",
                    "[crm] Failed resp.body:  [{\"message\":\"An unexpected error occurred. Please "
                    "include this ErrorId if you contact support: 1234567890-12345\","
                    "\"errorCode\":\"UNKNOWN_EXCEPTION\"}]",
                    "[crm] HTTP GET request failed: " + settings().at("SALESFORCE_LOGIN_URL") +
                        "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+"
                        "Compte__c+FROM+PaloAlto_Firewall__c"}),
            Lines(run.err));
}

TEST_F(Startup, IndexFailuresOnAnyPageAreFatal) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--fault", "crm.query@2:status=500"}},
      {{"--fault", "crm.query@3:drop"}},
      {{"--fault", "crm.query:malformed"}},
      {{"--fault", "crm.query:refuse"}},
  };
  for (const Case& c : cases) {
    // 7 known records in pages of 3 make three pages (3, 3 and 1), so the faults on requests 2 and
    // 3 strike a middle and a last page. With 6 records there would be no third page.
    std::vector<std::string> args = {"--fleet", "8", "--known", "7", "--page-size", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Start(args);
    const JobRun run = RunJob(dir_.path(), WithOverrides(settings(), kOneTry));
    const std::string name = c.args.back();
    EXPECT_EQ(1, run.exit_status) << name;
    const Lines_ lines = Lines(run.out);
    ASSERT_FALSE(lines.empty()) << name;
    // Only the start and the end of the message are checked, as the error between them varies with
    // the fault.
    EXPECT_EQ(0u, lines.back().rfind("[FTAL] Erreur '", 0)) << name << ": " << lines.back();
    EXPECT_NE(std::string::npos, lines.back().find("' pendant la requete : " + kIndexQuery))
        << name << ": " << lines.back();
    const auto state = sandbox_->State();
    // An incomplete index would make known firewalls look new, so the run must stop before any
    // write.
    EXPECT_EQ(0, Requests(state, "crm.create") + Requests(state, "crm.update")) << name;
    EXPECT_EQ(0, Requests(state, "pano.devices")) << name;
  }
}

TEST_F(Startup, KeyRequestFailuresAreFatal) {
  struct Case {
    std::vector<std::string> args;
    bool unreachable;
  } cases[] = {
      {{"--fault", "pano.keygen:drop"}, false},
      {{"--fault", "pano.keygen:malformed"}, false},
      {{"--fault", "pano.keygen:encoding"}, false},
      {{"--fault", "pano.keygen:reply=200:"}, false},
      {{}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fleet", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Started in the unreachable case too, because its state is read at the end to show that no
    // login took place.
    Start(args);
    Env env = WithOverrides(settings(), kOneTry);
    // Nothing serves port 1 on loopback: the connection is refused at once.
    if (c.unreachable) env["PANORAMA_HOST"] = "127.0.0.1:1";
    const JobRun run = RunJob(dir_.path(), env);
    // The unreachable case has no arguments, and back() on an empty vector is undefined.
    const std::string name = c.unreachable ? "unreachable" : c.args.back();
    EXPECT_EQ(1, run.exit_status) << name;
    const Lines_ lines = Lines(run.out);
    // Stops here on any other count, since lines[2] is read next.
    ASSERT_EQ(3u, lines.size()) << name << "\n" << run.out;
    EXPECT_EQ(0u, lines[2].rfind("[FTAL] ", 0)) << name << ": " << lines[2];
    // The lines on this stream come from the CRM client, which has not been used yet.
    EXPECT_EQ("", run.err) << name;
    EXPECT_EQ(0, Requests(sandbox_->State(), "crm.login")) << name;
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
