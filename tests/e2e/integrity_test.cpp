// The job's first promise, as a user would try it against services and
// networks that misbehave: a run never duplicates a record, never writes to a
// record that is not its firewall's, and never passes a failure off as a run
// of zero firewalls. Each scenario asserts the exit status, every line on both
// streams, what the CRM holds afterwards, whether a report was posted, and
// that no secret appears.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

const std::vector<std::string> kCanaries = {
    "IntegCanaryPanoPass",   "IntegCanaryPanoKey", "IntegCanaryCrmPass",     "IntegCanaryCrmToken",
    "IntegCanaryCrmSession", "integcanarywebhook", "IntegCanaryClientSecret"};

const std::string kNotRepeated =
    "the connection closed before the answer arrived; not sent again, the request is not safe "
    "to repeat";

// How many records the CRM holds for each serial ("" for none).
std::map<std::string, int> RecordsPerSerial(const nlohmann::json& state) {
  std::map<std::string, int> count;
  for (const auto& record : state["crm"]["records"]) {
    ++count[record["fields"].value("Numero_de_serie__c", "")];
  }
  return count;
}

// Every firewall of the fleet once (those the lists name with a serial).
std::map<std::string, int> OncePerFirewall(const nlohmann::json& state) {
  std::map<std::string, int> count;
  for (const auto& fw : state["fleet"]["firewalls"]) {
    if (!fw["serial"].get<std::string>().empty()) count[fw["serial"]] = 1;
  }
  return count;
}

// The serials a creation request carried, single or batched.
std::vector<std::string> SerialsSent(const nlohmann::json& request) {
  const auto body = nlohmann::json::parse(request["body"].get<std::string>());
  std::vector<std::string> serials;
  if (body.contains("records")) {
    for (const auto& record : body["records"]) serials.push_back(record["Numero_de_serie__c"]);
  } else {
    serials.push_back(body["Numero_de_serie__c"]);
  }
  return serials;
}

class Integrity : public ::testing::Test {
 protected:
  // The sandbox with recognisable secrets (`args` may replace them).
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {
        "--pano-password",  kCanaries[0],  "--pano-key",          kCanaries[1],    "--crm-password",
        kCanaries[2],       "--crm-token", kCanaries[3],          "--crm-session", kCanaries[4],
        "--webhook-secret", kCanaries[5],  "--crm-client-secret", kCanaries[6]};
    all.insert(all.end(), args.begin(), args.end());
    sandbox_ = std::make_unique<SandboxProcess>(all);
  }
  // A run with every setting exported (no .env), some changed.
  JobRun Run(const Env& overrides = {}, const std::string& scenario = "") {
    JobRun run = RunJob(dir_.path(), WithOverrides(sandbox_->settings(), overrides));
    ExpectNoCanary(run, kCanaries, scenario);
    return run;
  }
  Lines_ Out(const JobRun& run) const { return WithHostsNamed(run.out, sandbox_->settings()); }
  Lines_ Err(const JobRun& run) const { return WithHostsNamed(run.err, sandbox_->settings()); }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

// A creation the CRM carried out but whose answer was lost with the
// connection is not sent again: it counts as an error, and the next run finds
// the record in its index and updates it. One request per firewall or many.
TEST_F(Integrity, LostCreationAnswerIsNeverSentTwice) {
  struct Case {
    std::string name;
    std::string fault;
    Env env;
    std::string path;
    int errors;
  };
  const Case cases[] = {
      {"single", "crm.create@2:lost", {}, "/services/data/v54.0/sobjects/PaloAlto_Firewall__c/", 1},
      {"batched",
       "crm.collection.create:lost",
       {{"SALESFORCE_BATCH_SIZE", "200"}},
       "/services/data/v54.0/composite/sobjects",
       3},
  };
  for (const Case& c : cases) {
    Start({"--fleet", "4", "--known", "1", "--fault", c.fault});
    const JobRun first = Run(c.env, c.name);
    const auto after_first = sandbox_->State();
    EXPECT_EQ(0, first.exit_status) << c.name << "\n" << first.out << first.err;

    // The lost request reached the org once, and the org holds one record
    // per firewall.
    std::vector<std::string> lost;
    for (const auto& request : after_first["requests"]) {
      if (request.value("fault", "") == c.fault) lost = SerialsSent(request);
    }
    ASSERT_EQ(static_cast<size_t>(c.errors), lost.size()) << c.name;
    EXPECT_EQ(OncePerFirewall(after_first), RecordsPerSerial(after_first)) << c.name;
    EXPECT_EQ(c.errors == 1 ? 3 : 1,
              Requests(after_first, c.errors == 1 ? "crm.create" : "crm.collection.create"))
        << c.name;

    Lines_ failed;
    for (const std::string& serial : lost) {
      failed.push_back("[ERRO] failed pushing '" + serial + "' into salesforce");
    }
    std::sort(failed.begin(), failed.end());
    Lines_ out = Out(first);
    ASSERT_GE(out.size(), 4u + failed.size()) << c.name;
    Lines_ errors(out.begin() + 4, out.begin() + 4 + static_cast<long>(failed.size()));
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(failed, errors) << c.name;
    out.erase(out.begin() + 4, out.begin() + 4 + static_cast<long>(failed.size()));
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone}, Closing(c.errors, 4)}), out)
        << c.name;
    EXPECT_EQ((Lines_{kLogin, "[crm] failed to process http request, POST \"https://<crm>" +
                                  c.path + "\": " + kNotRepeated}),
              Err(first))
        << c.name;
    // The report tells the error; it went out once.
    ASSERT_EQ(1u, after_first["webhook"]["reports"].size()) << c.name;

    // The next run updates the record the lost creation made.
    const JobRun second = Run(c.env, c.name);
    const auto after_second = sandbox_->State();
    EXPECT_EQ(0, second.exit_status) << c.name;
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone}, Closing(0, 4)}), Out(second))
        << c.name;
    EXPECT_EQ(Lines_{kLogin}, Err(second)) << c.name;
    EXPECT_EQ(OncePerFirewall(after_second), RecordsPerSerial(after_second)) << c.name;
    for (const auto& record : after_second["crm"]["records"]) {
      const std::string serial = record["fields"]["Numero_de_serie__c"];
      if (std::find(lost.begin(), lost.end(), serial) == lost.end()) continue;
      EXPECT_EQ((nlohmann::json{"created", "updated"}), record["history"]) << c.name;
    }
    sandbox_.reset();
  }
}

// Two runs of one settings folder started together would both read the index
// before either creates, and both create every new firewall: a second one
// ends at once, naming the folder, and sends nothing, however it was started
// (another runtime folder, as the service and a shell have) and however it
// names the folder (a symbolic link). Another installation (its own settings
// folder and management server) is not held back.
TEST_F(Integrity, OneRunAtATimePerSettingsFolder) {
  Start({"--fleet", "4", "--known", "1", "--fault", "crm.query@1:hold"});
  ScratchDir runtime, other_runtime, links;
  JobRun first;
  std::thread first_run([&] { first = Run({{"RUNTIME_DIRECTORY", runtime.path()}}, "first run"); });
  // The first run is at its index query, holding the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (sandbox_->State()["held"] != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto before = sandbox_->State();
  ASSERT_EQ(1, before["held"]);

  const std::string link = links.path() + "/settings";
  std::filesystem::create_directory_symlink(dir_.path(), link);
  const std::string real = std::filesystem::canonical(dir_.path()).string();
  struct Case {
    std::string name;
    std::string folder;
    Env env;
  } cases[] = {
      {"a shell's runtime folder", dir_.path(), {{"XDG_RUNTIME_DIR", other_runtime.path()}}},
      {"no runtime folder", dir_.path(), {{"RUNTIME_DIRECTORY", ""}, {"XDG_RUNTIME_DIR", ""}}},
      {"through a symbolic link", link, {}},
  };
  for (const Case& c : cases) {
    const JobRun second = RunJob(c.folder, WithOverrides(sandbox_->settings(), c.env));
    EXPECT_EQ(1, second.exit_status) << c.name << second.out << second.err;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart,
                      "[FTAL] another run holds the lock of the settings folder '" + real +
                          "'; this run does nothing"}),
              Out(second))
        << c.name;
    EXPECT_EQ(Lines_{}, Err(second)) << c.name;
    EXPECT_EQ(before["requests"], sandbox_->State()["requests"]) << c.name << " sent something";
  }
  const Env env;

  // Another installation runs meanwhile.
  {
    SandboxProcess other({"--fleet", "2", "--known", "0"});
    ScratchDir other_folder;
    const JobRun run = RunJob(other_folder.path(), WithOverrides(other.settings(), env));
    EXPECT_EQ(0, run.exit_status) << run.out << run.err;
    EXPECT_EQ(2, other.State()["crm"]["created"]);
  }

  sandbox_->Release();
  first_run.join();
  EXPECT_EQ(0, first.exit_status) << first.out << first.err;
  EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone}, Closing(0, 4)}), Out(first));
  const auto after = sandbox_->State();
  EXPECT_EQ(OncePerFirewall(after), RecordsPerSerial(after));
  EXPECT_EQ(3, after["crm"]["created"]);
  EXPECT_EQ(1u, after["webhook"]["reports"].size());

  // The lock went with the process: the next run goes through.
  const JobRun next = Run(env, "next run");
  EXPECT_EQ(0, next.exit_status) << next.out << next.err;
  EXPECT_EQ(OncePerFirewall(sandbox_->State()), RecordsPerSerial(sandbox_->State()));
}

// A management server that cannot be read is never taken for one that manages
// no firewall: no push, no report of zeros, exit status 1.
TEST_F(Integrity, UnreadableManagementServerIsFatal) {
  const std::string pano_post = "[ERRO] POST \"https://<pano>/api/\": ";
  const std::string both_failed =
      "[FTAL] exited because the licence list and the device list could not be read";
  auto twice = [](const std::string& line) { return Lines_{line, line}; };
  auto both = [](const std::string& kind) {
    return std::vector<std::string>{"--fault", "pano.licenses:" + kind, "--fault",
                                    "pano.devices:" + kind};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Lines_ out;  // after the start line
    Lines_ err;
  };
  const std::string error_answer =
      R"(<response status="error" code="13"><msg><line>Object not present</line></msg></response>)";
  const std::vector<Case> cases = {
      {"wrong management password",
       {},
       {{"PANORAMA_PASSWORD", "IntegCanaryWrongPass"}},
       {"[FTAL] POST \"https://<pano>/api/\": no API key in the answer (HTTP status 403): "
        "Invalid Credential"},
       {}},
      {"revoked API key",
       {},
       {{"PANORAMA_API_KEY", "IntegCanaryRevokedKey"}},
       Join({{kSoapWarning, kInitDone},
             twice(pano_post + "refused with HTTP status 403: Invalid Credential"),
             {both_failed}}),
       {kLogin}},
      {"both lists answered 503",
       both("status=503"),
       {},
       Join({{kSoapWarning, kInitDone},
             twice(pano_post + "refused with HTTP status 503: Server busy"),
             {both_failed}}),
       {kLogin}},
      {"both lists dropped",
       both("drop"),
       {},
       Join({{kSoapWarning, kInitDone},
             twice(pano_post + "transfer closed with outstanding read data remaining"),
             {both_failed}}),
       {kLogin}},
      {"both lists answered by a sign-in page",
       both("reply=200:<html><body>Sign in</body></html>"),
       {},
       Join({{kSoapWarning, kInitDone},
             twice("[ERRO] XML document refused: root element <html>, expected <response>"),
             {both_failed}}),
       {kLogin}},
      {"both lists refused with status=\"error\"",
       both("reply=200:" + error_answer),
       {},
       Join({{kSoapWarning, kInitDone},
             twice(pano_post + "refused (status=\"error\"): Object not present"),
             {both_failed}}),
       {kLogin}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fleet", "3", "--known", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Start(args);
    const auto before = sandbox_->State();
    const JobRun run = Run(WithOverrides(c.env, kOneTry), c.name);
    const auto after = sandbox_->State();
    EXPECT_EQ(1, run.exit_status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(Join({{kNoEnvFile, kStart}, c.out}), Out(run)) << c.name;
    EXPECT_EQ(c.err, Err(run)) << c.name;
    EXPECT_EQ(before["crm"]["records"], after["crm"]["records"]) << c.name;
    EXPECT_EQ(0, after["crm"]["created"]) << c.name;
    EXPECT_EQ(0, after["crm"]["updated"]) << c.name;
    EXPECT_EQ(0u, after["webhook"]["reports"].size()) << c.name;
    ExpectNoCanary(run, {"IntegCanaryWrongPass", "IntegCanaryRevokedKey"}, c.name);
    if (c.err.empty()) {
      // Ended before the CRM login.
      EXPECT_EQ(Lines_{"pano.keygen 403"}, RequestLines(after)) << c.name;
    }
    sandbox_.reset();
  }

  // One list unreadable, the other empty: the sizes agree, the run still ends.
  Start({"--fleet", "0", "--known", "0", "--fault", "pano.licenses:status=503"});
  const JobRun run = Run(kOneTry, "one list");
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ((Lines_{kNoEnvFile, kStart, kSoapWarning, kInitDone,
                    pano_post + "refused with HTTP status 503: Server busy",
                    "[FTAL] exited because the licence list could not be read"}),
            Out(run));
  EXPECT_EQ(0u, sandbox_->State()["webhook"]["reports"].size());
}

// A firewall the management server lists without a serial is not pushed, and
// a CRM record without a serial (typed by hand) is no firewall's: it is never
// matched, never written.
TEST_F(Integrity, AnEmptySerialNeverMatches) {
  Start({"--fleet", "4", "--known", "1", "--without-serial", "1", "--orphans-without-serial", "1"});
  const auto before = sandbox_->State();
  const auto& unlisted = before["fleet"]["firewalls"][3];
  ASSERT_EQ("", unlisted["serial"]);
  for (const Env& env : {Env{{"KESTRELSYNC_DRY_RUN", "1"}}, Env{}}) {
    const bool dry = !env.empty();
    const JobRun run = Run(env, dry ? "dry run" : "run");
    EXPECT_EQ(0, run.exit_status) << run.out << run.err;
    Lines_ out = Out(run);
    // A dry run tells each write it would make; those lines are not the point.
    std::erase_if(out, [](const std::string& line) {
      return line.starts_with("[INFO] dry run: would") || line.starts_with("[DBUG] {");
    });
    EXPECT_EQ(Join({{kNoEnvFile, kStart},
                    dry ? Lines_{"[INFO] dry run: nothing will be written to the CRM"} : Lines_{},
                    {kSoapWarning, kInitDone,
                     "[ERRO] firewall without a serial number not pushed: hostname '" +
                         unlisted["hostname"].get<std::string>() + "', address '" +
                         unlisted["ip_address"].get<std::string>() + "'",
                     "[ERRO] failed pushing '' into salesforce"},
                    dry ? Lines_{"[INFO] dry run: report not posted"} : Lines_{},
                    Closing(1, 4)}),
              out)
        << (dry ? "dry run" : "run");
    EXPECT_EQ(Lines_{kLogin}, Err(run));
  }
  const auto after = sandbox_->State();
  std::map<std::string, int> expected = OncePerFirewall(after);
  expected[""] = 1;  // the record typed by hand, alone under no serial
  EXPECT_EQ(expected, RecordsPerSerial(after));
  EXPECT_EQ(before["crm"]["records"][1], after["crm"]["records"][1]);
  EXPECT_EQ(2, after["crm"]["created"]);
  EXPECT_EQ(1, after["crm"]["updated"]);
}

// A serial is outside text: one that holds line feeds is shown escaped, so
// it cannot forge a line, such as a second closing block.
TEST_F(Integrity, ASerialCannotForgeALine) {
  const std::string forged =
      "FORGED\n[INFO] 2026/01/01 00:00 Synchronization job 'kestrelsync' ended successfully in "
      "1s\n0 sync error\n1 items sync";
  Start({"--fleet", "3", "--known", "1", "--last-serial", forged, "--refuse-writes", "2"});
  const JobRun run = Run({}, "forged serial");
  EXPECT_EQ(0, run.exit_status) << run.out << run.err;
  const std::string escaped =
      "[ERRO] failed pushing 'FORGED\\n[INFO] 2026/01/01 00:00 Synchronization job "
      "'kestrelsync' ended successfully in 1s\\n0 sync error\\n1 items sync' into salesforce";
  EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone, escaped}, Closing(1, 3)}),
            Out(run));
  const std::string refusal =
      "Ce pare-feu est exclu de la synchronisation (règle de validation Pare_feu_exclu)";
  EXPECT_EQ((Lines_{kLogin, "[crm] request failed, 400",
                    "[crm] Failed resp.body:  [{\"message\":\"" + refusal +
                        "\",\"errorCode\":\"FIELD_CUSTOM_VALIDATION_EXCEPTION\",\"fields\":["
                        "\"Numero_de_serie__c\"]}]",
                    "[crm] failed to process http request, [crm] Error. http code: 400 Error "
                    "Message:  " +
                        refusal + " Error Code: FIELD_CUSTOM_VALIDATION_EXCEPTION"}),
            Err(run));
  const auto after = sandbox_->State();
  std::map<std::string, int> expected = OncePerFirewall(after);
  expected.erase(forged);
  EXPECT_EQ(expected, RecordsPerSerial(after));
}

// Serials that several CRM records hold (an earlier double run, a hand entry)
// are named once the index is read, in dry runs too; the record the index
// keeps (the last one) is the one updated, as before.
TEST_F(Integrity, DuplicatesAlreadyInTheCrmAreTold) {
  Start({"--fleet", "3", "--known", "2", "--duplicate-records", "2"});
  const auto before = sandbox_->State();
  const auto& records = before["crm"]["records"];
  ASSERT_EQ(4u, records.size());
  auto id = [&](size_t i) { return records[i]["Id"].get<std::string>(); };
  auto serial = [&](size_t i) {
    return records[i]["fields"]["Numero_de_serie__c"].get<std::string>();
  };
  const std::string warning = "[WARN] 2 serial numbers are held by more than one CRM record: '" +
                              serial(0) + "' (" + id(0) + ", " + id(2) + "), '" + serial(1) +
                              "' (" + id(1) + ", " + id(3) + ")";

  const JobRun dry = Run({{"KESTRELSYNC_DRY_RUN", "1"}, {"LOG_LEVEL", "warn"}}, "dry run");
  EXPECT_EQ(0, dry.exit_status);
  EXPECT_EQ((Lines_{kNoEnvFile, warning, kSoapWarning}), Out(dry));

  const JobRun run = Run({}, "run");
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ(Join({{kNoEnvFile, kStart, warning, kSoapWarning, kInitDone}, Closing(0, 3)}),
            Out(run));
  EXPECT_EQ(Lines_{kLogin}, Err(run));
  const auto after = sandbox_->State();
  std::map<std::string, int> expected = OncePerFirewall(after);
  expected[serial(0)] = expected[serial(1)] = 2;
  EXPECT_EQ(expected, RecordsPerSerial(after));
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json history =
        i < 2 ? nlohmann::json{"seeded"} : nlohmann::json{"seeded", "updated"};
    EXPECT_EQ(history, after["crm"]["records"][i]["history"]) << i;
  }

  // Beyond twenty serials, the rest are counted.
  Start({"--fleet", "22", "--known", "22", "--duplicate-records", "22"});
  const JobRun many = Run({{"LOG_LEVEL", "warn"}}, "many");
  const Lines_ lines = Out(many);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(kSoapWarning, lines[2]);
  EXPECT_TRUE(
      lines[1].starts_with("[WARN] 22 serial numbers are held by more than one CRM record: '"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("), ... and 2 more")) << lines[1];
  EXPECT_EQ(20, std::count(lines[1].begin(), lines[1].end(), '('));
}

// Credentials and the session travel over https only, on both logins, and a
// session id or token that would add header lines is refused: each ends with
// the authentication failure line after a client line saying why, before any
// record is read or written.
TEST_F(Integrity, LoginsOnlyOverHttpsWithACleanSession) {
  const std::string crlf_session = kCanaries[4] + "\r\nX-Injected: 1";
  const std::string by_client = "[FTAL] Erreur à l'authentification pour 'KestrelSync'";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool http_login_url;
    std::string err;  // the client line before the refusal
    std::string fatal;
  };
  const Case cases[] = {
      {"password login URL over http",
       {},
       true,
       "[crm] a password is only sent over https, not to http://<crm>",
       kLoginRefused},
      {"login answer naming an http instance",
       {"--fault", "crm.login:http-instance"},
       false,
       "[crm] error occurred parsing login response, login answer names an instance that is not "
       "an https URL: http://<crm>/services/Soap/u/54.0/00D5g000008KxQe",
       kLoginRefused},
      {"session id with a line break",
       {"--crm-session", crlf_session},
       false,
       "[crm] error occurred parsing login response, login answer holds a session id with a "
       "control character",
       kLoginRefused},
      {"client credentials login URL over http",
       {"--login", "oauth"},
       true,
       "[crm] client credentials are only sent over https, not to http://<crm>",
       by_client},
      {"token answer naming an http instance",
       {"--login", "oauth", "--fault", "crm.token:http-instance"},
       false,
       "[crm] error occurred parsing login response, token answer names an instance that is not "
       "an https URL: http://<crm>",
       by_client},
      {"access token with a line break",
       {"--login", "oauth", "--crm-session", crlf_session},
       false,
       "[crm] error occurred parsing login response, token answer holds an access token with a "
       "control character",
       by_client},
  };
  for (const Case& c : cases) {
    Start(c.args);
    const auto before = sandbox_->State();
    Env env;
    if (c.http_login_url) {
      env["SALESFORCE_LOGIN_URL"] =
          "http://" + sandbox_->settings().at("SALESFORCE_LOGIN_URL").substr(8);
    }
    const JobRun run = Run(env, c.name);
    EXPECT_EQ(1, run.exit_status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart, c.fatal}), Out(run)) << c.name;
    EXPECT_EQ(Lines_{c.err}, Err(run)) << c.name;
    const auto after = sandbox_->State();
    EXPECT_EQ(before["crm"]["records"], after["crm"]["records"]) << c.name;
    EXPECT_EQ(0, Requests(after, "crm.query")) << c.name;
    EXPECT_EQ(0u, after["webhook"]["reports"].size()) << c.name;
    // Nothing went to the login endpoint named over plain http.
    if (c.http_login_url) {
      EXPECT_EQ(0, Requests(after, "crm.login") + Requests(after, "crm.token")) << c.name;
    }
    ExpectNoCanary(run, {"X-Injected"}, c.name);
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
