// Whole runs of the built job against the sandbox: what it writes on both
// streams, its exit status, and what the stand-ins received and hold.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// The account that each CRM record must carry in Compte__c, whether it was seeded by the sandbox
// or created by the run.
constexpr const char* kAccount = "0012p00002MLt0VAAT";

// The counters and the line that follows them, up to the start date.
std::string CountersToStart(int external, int created, int updated, int errors) {
  return Counters(external, created, updated, errors) + "</br>__________</br>Date de début : <i>";
}

// "2028/01/24 14:48:17 GMT" as the CRM record carries it.
std::string CertificateField(const std::string& written) {
  // Cuts by fixed positions: 0-3 year, 5-6 month, 8-9 day, 11-18 time. "2028/01/24 14:48:17 GMT"
  // becomes "2028-01-24T14:48:17Z"; the zone is not read, so the input must be in GMT.
  return written.substr(0, 4) + "-" + written.substr(5, 2) + "-" + written.substr(8, 2) + "T" +
         written.substr(11, 8) + "Z";
}

// Returns the serial of the first firewall whose two flags both match: (true, false) finds one
// that is in the device list but missing from the licence list. Empty when there is none.
std::string Serial(const nlohmann::json& state, bool in_devices, bool in_licences) {
  for (const auto& fw : state["fleet"]["firewalls"]) {
    if (fw["in_devices"] == in_devices && fw["in_licences"] == in_licences) return fw["serial"];
  }
  return "";
}

// Start() must come first, since the other helpers dereference sandbox_. The scratch directory
// lasts for the whole test, while each further Start() replaces the sandbox.
class Run : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    // The new sandbox is constructed before the assignment destroys the old one, so the two exist
    // side by side for a moment. State kept by the old one is gone afterwards.
    sandbox_ = std::make_unique<SandboxProcess>(args);
  }
  // The job as a user runs it: settings in .env, nothing exported but `env`.
  JobRun RunWithEnvFile(const Env& env = {}) {
    // Written anew before each run, because a later Start() may have brought a sandbox with other
    // settings.
    dir_.Write(".env", EnvFileText(sandbox_->settings()));
    return RunJob(dir_.path(), env);
  }
  // The job with every setting exported and no .env file.
  JobRun RunExported(const Env& overrides = {}) {
    Env env = sandbox_->settings();
    // Assignment through [] replaces a setting of the same name, so an override wins over the
    // sandbox's value.
    for (const auto& [name, value] : overrides) env[name] = value;
    return RunJob(dir_.path(), env);
  }
  std::string LoginLine() const {
    return "[crm] User " + sandbox_->settings().at("SALESFORCE_USER") + " authenticated.";
  }
  std::string MaskedWebhook() const {
    const std::string url = sandbox_->settings().at("TEAMS_URL");
    return url.substr(0, url.find('/', 8)) + "/***";
  }

  // Members are destroyed in reverse order, so the sandbox goes before the directory does.
  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

// The reference run: 25 firewalls of which the CRM knows 10, so 15 creations and 10 updates. It
// checks the output, the sequence of requests, each record field by field, the shape of the
// request bodies and the report.
TEST_F(Run, CleanRunCreatesAndUpdatesEveryFirewall) {
  Start({"--fleet", "25", "--known", "10"});
  const JobRun run = RunWithEnvFile();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone}, Closing(0, 25)}), Lines(run.out));
  EXPECT_EQ(Lines_{LoginLine()}, Lines(run.err));

  const auto state = sandbox_->State();
  EXPECT_EQ(15, state["crm"]["created"]);
  EXPECT_EQ(10, state["crm"]["updated"]);
  // One kept-alive connection per service for the whole run.
  EXPECT_EQ((nlohmann::json{{"pano", 1}, {"crm", 1}, {"webhook", 1}}), state["connections"]);
  const Lines_ requests = RequestLines(state);
  // 6 requests to log in and read the lists, 25 pushes and 1 report make 32. Asserting the number
  // first also keeps the range of six below within bounds.
  ASSERT_EQ(32u, requests.size());
  // Only the start and the end of the sequence are compared; the 25 pushes between them may come
  // in any order.
  EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200", "crm.login 200", "crm.query 200",
                    "pano.licenses 200", "pano.devices 200"}),
            Lines_(requests.begin(), requests.begin() + 6));
  EXPECT_EQ("webhook.connector 200", requests.back());

  // Every firewall has exactly one record, holding what the management server
  // said of it; dates the run could not read were not cleared.
  std::map<std::string, nlohmann::json> by_serial;
  for (const auto& record : state["crm"]["records"]) {
    by_serial[record["fields"]["Numero_de_serie__c"]] = record;
  }
  // Two records with one serial would share a map entry, so this alone shows 25 distinct serials.
  // Together with the 10 seeded and 15 created records it leaves exactly one per firewall.
  ASSERT_EQ(25u, by_serial.size());
  for (const auto& fw : state["fleet"]["firewalls"]) {
    const std::string serial = fw["serial"];
    const auto& record = by_serial[serial];
    const auto& f = record["fields"];
    // The first history entry tells where a record came from. A seeded record must then have been
    // updated exactly once, and a new one must have been created and not touched again.
    const bool seeded = record["history"][0] == "seeded";
    const nlohmann::json history =
        seeded ? nlohmann::json{"seeded", "updated"} : nlohmann::json{"created"};
    EXPECT_EQ(history, record["history"]) << serial;
    EXPECT_EQ(fw["hostname"], f["Nom_dhote__c"]) << serial;
    EXPECT_EQ(fw["ip_address"], f["Adresse_IP__c"]) << serial;
    EXPECT_EQ(fw["model"], f["Modele__c"]) << serial;
    EXPECT_EQ(fw["family"], f["Famille__c"]) << serial;
    EXPECT_EQ(fw["uptime"], f["Uptime__c"]) << serial;
    EXPECT_EQ(fw["sw_version"], f["Version_logiciel__c"]) << serial;
    EXPECT_EQ(fw["connected"] == "yes", f["Connecte__c"]) << serial;
    EXPECT_EQ(fw["cert_present"] == "Valid", f["Certificat_valide__c"]) << serial;
    EXPECT_EQ(kAccount, f["Compte__c"]) << serial;
    // Without a valid certificate there is no date to send: a seeded record keeps the date it had
    // before the run, and a created one has no such field at all.
    if (fw["cert_present"] == "Valid") {
      EXPECT_EQ(CertificateField(fw["cert_expiry"]), f["Date_expiration_certificat__c"]) << serial;
    } else if (seeded) {
      EXPECT_EQ("2024-01-31T10:00:00.000+0000", f["Date_expiration_certificat__c"]) << serial;
    } else {
      EXPECT_FALSE(f.contains("Date_expiration_certificat__c")) << serial;
    }
    for (const auto& licence : fw["licences"]) {
      // Only the first licence of type SUP feeds the support fields, hence the break after it.
      if (licence["type"] != "SUP") continue;
      EXPECT_EQ(licence["name"], f["Type_de_support__c"]) << serial;
      EXPECT_EQ(licence["description"], f["Description_du_support__c"]) << serial;
      EXPECT_EQ(licence["expiry_day"], f["Expiration_du_support__c"]) << serial;
      // A licence counts as expired when its warning text is not empty; the expiry day is not used
      // for this.
      EXPECT_EQ(!licence["warning"].get<std::string>().empty(), f["Support_expire__c"]) << serial;
      break;
    }
  }
  // Updates name the record in the URL only, and never change its account.
  for (const auto& request : state["requests"]) {
    if (request["endpoint"] != "crm.update" && request["endpoint"] != "crm.create") continue;
    const auto body = nlohmann::json::parse(request["body"].get<std::string>());
    EXPECT_FALSE(body.contains("Id")) << request["body"];
    // The two sides must agree for each request: a creation has to carry the account, and an
    // update must not.
    EXPECT_EQ(request["endpoint"] == "crm.create", body.contains("Compte__c")) << request["body"];
  }

  const auto reports = state["webhook"]["reports"];
  ASSERT_EQ(1u, reports.size());
  // rfind with start position 0 can only match at the very beginning, so the result is 0 when the
  // text starts with the counters and npos otherwise. The dates that follow vary from run to run
  // and are not compared.
  EXPECT_EQ(0u, ReportText(reports[0]).rfind(CountersToStart(25, 15, 10, 0), 0))
      << reports[0]["body"];
}

// With the settings exported instead of written to a file, the output gains one line ahead of the
// start line and is otherwise that of a normal run.
TEST_F(Run, WithoutEnvFileTheRunSaysSoFirst) {
  Start({"--fleet", "4", "--known", "1"});
  const JobRun run = RunExported();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone}, Closing(0, 4)}), Lines(run.out));
  EXPECT_EQ(Lines_{LoginLine()}, Lines(run.err));
}

// The first run creates 8 and updates 4. The second must find all 12 in the CRM, so the totals
// become 8 created and 4 + 12 updated, and its own report shows no additions.
TEST_F(Run, SecondRunUpdatesEverythingAndDuplicatesNothing) {
  Start({"--fleet", "12", "--known", "4"});
  ASSERT_EQ(0, RunWithEnvFile().exit_status);
  const JobRun second = RunWithEnvFile();
  EXPECT_EQ(0, second.exit_status);
  EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone}, Closing(0, 12)}), Lines(second.out));

  const auto state = sandbox_->State();
  EXPECT_EQ(8, state["crm"]["created"]);
  EXPECT_EQ(4 + 12, state["crm"]["updated"]);
  std::set<std::string> serials;
  for (const auto& record : state["crm"]["records"]) {
    serials.insert(record["fields"]["Numero_de_serie__c"].get<std::string>());
    EXPECT_EQ("updated", record["history"].back()) << record["Id"];
  }
  // Both numbers are needed: 12 records alone could hide a duplicate next to a missing firewall,
  // and 12 distinct serials alone could hide an extra record.
  EXPECT_EQ(12u, state["crm"]["records"].size());
  EXPECT_EQ(12u, serials.size());
  ASSERT_EQ(2u, state["webhook"]["reports"].size());
  EXPECT_EQ(0u, ReportText(state["webhook"]["reports"][1]).rfind(CountersToStart(12, 0, 12, 0), 0));
}

// 25 known records at 10 per page take three queries. If the run stopped after the first page, it
// would take the other 15 for unknown and create them a second time.
TEST_F(Run, IndexAcrossSeveralPagesLeavesNoDuplicates) {
  Start({"--fleet", "30", "--known", "25", "--page-size", "10"});
  ASSERT_EQ(0, RunWithEnvFile().exit_status);
  auto state = sandbox_->State();
  EXPECT_EQ(3, Requests(state, "crm.query"));
  EXPECT_EQ(5, state["crm"]["created"]);
  EXPECT_EQ(25, state["crm"]["updated"]);

  const JobRun second = RunWithEnvFile();
  EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone}, Closing(0, 30)}), Lines(second.out));
  state = sandbox_->State();
  EXPECT_EQ(5, state["crm"]["created"]);
  // The first run's 25 updates plus 30 from the second, which now knows the 5 records created
  // before.
  EXPECT_EQ(55, state["crm"]["updated"]);
  EXPECT_EQ(30u, state["crm"]["records"].size());
}

// Each case adds one firewall to just one of the two lists, giving 3 against 2. The run must end
// with status 1 before it writes to the CRM or sends a report.
TEST_F(Run, ListsOfDifferentSizesEndTheRunBeforeAnyPush) {
  struct Case {
    std::vector<std::string> args;
    Lines_ lines;  // after the start line and the end of start-up
  } cases[] = {
      {{"--fleet", "2", "--licences-only", "1"},
       {"[FTAL] exited because number of licence and summaries differ (3 licences & 2 summaries)"}},
      {{"--fleet", "2", "--devices-only", "1"},
       {"[FTAL] exited because number of licence and summaries differ (2 licences & 3 summaries)"}},
  };
  for (const Case& c : cases) {
    // A new sandbox per case, so the request and report counts below start from zero.
    Start(c.args);
    const JobRun run = RunWithEnvFile();
    EXPECT_EQ(1, run.exit_status) << c.lines[0];
    EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone}, c.lines}), Lines(run.out));
    const auto state = sandbox_->State();
    EXPECT_EQ(0, Requests(state, "crm.create") + Requests(state, "crm.update")) << c.lines[0];
    EXPECT_EQ(0u, state["webhook"]["reports"].size()) << c.lines[0];
  }
}

// Whether the connection drops, the answer is malformed or wrongly encoded, or the slot count is
// bad, a list that cannot be read counts as 0 entries. The comparison with the other list's 5 then
// ends the run, so a failed read never passes for an empty fleet.
TEST_F(Run, AnUnavailableListCountsAsEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      {{"--fault", "pano.licenses:drop"}, "(0 licences & 5 summaries)"},
      {{"--fault", "pano.licenses:malformed"}, "(0 licences & 5 summaries)"},
      {{"--fault", "pano.devices:drop"}, "(5 licences & 0 summaries)"},
      {{"--fault", "pano.devices:encoding"}, "(5 licences & 0 summaries)"},
      {{"--bad-slot-count"}, "(5 licences & 0 summaries)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fleet", "5", "--known", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Start(args);
    const JobRun run = RunWithEnvFile(kOneTry);
    // The last argument names the case in failure messages: the fault itself, or the flag where
    // there is only that.
    const std::string name = c.args.back();
    EXPECT_EQ(1, run.exit_status) << name;
    const Lines_ lines = Lines(run.out);
    // Three start-up lines, one error for the unreadable list and the fatal line. The assertion
    // guards the indexing that follows.
    ASSERT_EQ(5u, lines.size()) << name << "\n" << run.out;
    EXPECT_EQ(kStart, lines[0]) << name;
    EXPECT_EQ(kSoapWarning, lines[1]) << name;
    EXPECT_EQ(kInitDone, lines[2]) << name;
    // Only the level is checked, because the wording of the error differs from fault to fault.
    EXPECT_EQ(0u, lines[3].rfind("[ERRO] ", 0)) << name << ": " << lines[3];
    EXPECT_EQ("[FTAL] exited because number of licence and summaries differ " + c.fatal, lines[4])
        << name;
    EXPECT_EQ(0u, sandbox_->State()["webhook"]["reports"].size()) << name;
  }
}

// Zero licences and zero summaries are equal in number, so this is a successful run that reports
// zeros, unlike a list that is empty because reading it failed.
TEST_F(Run, BothListsEmptyReportZeros) {
  Start({"--fleet", "0", "--known", "0"});
  const JobRun run = RunWithEnvFile();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone}, Closing(0, 0)}), Lines(run.out));
  const auto reports = sandbox_->State()["webhook"]["reports"];
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(0u, ReportText(reports[0]).rfind(CountersToStart(0, 0, 0, 0), 0));
}

// A refused key request leaves no key to read the firewalls with: the run
// ends there, before the CRM login, and reports nothing.
TEST_F(Run, RefusedManagementCredentialsAreFatal) {
  Start({"--fleet", "5", "--known", "2"});
  const JobRun run = RunWithEnvFile({{"PANORAMA_PASSWORD", "not-the-password"}});
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ((Lines_{kStart, "[FTAL] POST \"https://" + sandbox_->settings().at("PANORAMA_HOST") +
                                "/api/\": no API key in the answer (HTTP status 403): Invalid "
                                "Credential"}),
            Lines(run.out));
  EXPECT_EQ(Lines_{}, Lines(run.err));
  const auto state = sandbox_->State();
  EXPECT_EQ(Lines_{"pano.keygen 403"}, RequestLines(state));
  EXPECT_EQ(0u, state["webhook"]["reports"].size());
}

// One extra serial in each list keeps both at 4 entries, so the size check passes and the mismatch
// only shows when that device is pushed. It costs one error: the other three give 2 creations and
// 1 update, and the run still exits with 0.
TEST_F(Run, SerialOnlyInTheDeviceListIsAnError) {
  Start({"--fleet", "3", "--known", "1", "--devices-only", "1", "--licences-only", "1"});
  const JobRun run = RunWithEnvFile();
  EXPECT_EQ(0, run.exit_status);
  const auto state = sandbox_->State();
  // The sandbox generates the serials, so the one to expect in the error line is looked up in its
  // state after the run.
  const std::string lonely = Serial(state, true, false);
  const std::string aborted =
      "[ERRO] Pushing to salesforce aborted, trying to associate wrong serial asset summary and "
      "license usage";
  EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone, aborted,
                   "[ERRO] failed pushing '" + lonely + "' into salesforce"},
                  Closing(1, 4)}),
            Lines(run.out));
  EXPECT_EQ(2, state["crm"]["created"]);
  EXPECT_EQ(1, state["crm"]["updated"]);
  EXPECT_EQ(0u, ReportText(state["webhook"]["reports"][0]).rfind(CountersToStart(4, 2, 1, 1), 0));
}

// The 2 unknown firewalls fail on creation with 400 and the 2 known ones on update with 404.
// Failed pushes are counted and logged but do not change the exit status, and the report is still
// sent.
TEST_F(Run, EveryPushFailingStillEndsTheRun) {
  Start({"--fleet", "4", "--known", "2", "--fault", "crm.create:status=400", "--fault",
         "crm.update:status=404"});
  const JobRun run = RunWithEnvFile();
  EXPECT_EQ(0, run.exit_status);
  const auto state = sandbox_->State();
  // Multisets are used here and for stderr because the order of the pushes is not fixed, while the
  // number of times each line occurs matters.
  std::multiset<std::string> failed;
  const Lines_ lines = Lines(run.out);
  // Skips the three start-up lines and the three closing ones. Writing i + 3 < size avoids size -
  // 3, which would wrap around to a huge unsigned value if the output were shorter than that.
  for (size_t i = 3; i + 3 < lines.size(); ++i) failed.insert(lines[i]);
  for (const auto& fw : state["fleet"]["firewalls"]) {
    EXPECT_EQ(1u, failed.count("[ERRO] failed pushing '" + fw["serial"].get<std::string>() +
                               "' into salesforce"))
        << run.out;
  }
  // 3 start-up lines, 4 failures and 3 closing lines; a run with an additional message would not
  // fit.
  ASSERT_EQ(10u, lines.size()) << run.out;
  EXPECT_EQ(Closing(4, 4), Lines_(lines.end() - 3, lines.end()));

  const std::string not_found =
      R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])";
  const std::string bad_value =
      R"([{"message":"Bad value for a field","errorCode":"INVALID_FIELD"}])";
  std::multiset<std::string> client_lines;
  for (const std::string& line : Lines(run.err)) client_lines.insert(line);
  // Each failed request writes three lines to stderr, and each status occurs twice, hence the 2s;
  // the login line comes once.
  const std::pair<std::string, size_t> expected[] = {
      {LoginLine(), 1},
      {"[crm] request failed, 404", 2},
      {"[crm] Failed resp.body:  " + not_found, 2},
      {"[crm] failed to process http request, [] , [crm] Error. http code: 404 Error Message:  The "
       "requested resource does not exist Error Code: NOT_FOUND",
       2},
      {"[crm] request failed, 400", 2},
      {"[crm] Failed resp.body:  " + bad_value, 2},
      {"[crm] failed to process http request, [crm] Error. http code: 400 Error Message:  Bad "
       "value "
       "for a field Error Code: INVALID_FIELD",
       2},
  };
  size_t total = 0;
  for (const auto& [line, count] : expected) {
    EXPECT_EQ(count, client_lines.count(line)) << line << "\n" << run.err;
    total += count;
  }
  // The expected counts add up to 13. Since each line was matched with its own count, an equal
  // total proves that nothing else was written to stderr.
  EXPECT_EQ(total, client_lines.size()) << run.err;
  EXPECT_EQ(0u, ReportText(state["webhook"]["reports"][0]).rfind(CountersToStart(4, 0, 0, 4), 0));
}

// What acknowledges a report is the body "1", not the status: 200 with "ok" or an empty body
// fails, while 500 with "1" logs the HTTP error but no failure line. In all cases the run exits
// with 0 and prints its closing lines.
TEST_F(Run, ReportNotAcknowledged) {
  struct Case {
    std::string fault;
    // The empty strings stand for blank lines that the job prints between the status and the body
    // of the answer.
    Lines_ webhook_lines;  // from the report delivery
    bool failed;           // the run's own failure line follows
  } cases[] = {
      {"webhook:reply=200:ok", {}, true},
      {"webhook:reply=200:", {}, true},
      {"webhook:status=500",
       {"[ERRO] Erreur pour la requete POST vers '<webhook>' code de retour HTTP : 500", "",
        "[ERRO] Internal Server Error"},
       true},
      {"webhook:reply=404:",
       {"[ERRO] Erreur pour la requete POST vers '<webhook>' code de retour HTTP : 404", "",
        "[ERRO] "},
       true},
      {"webhook:reply=500:1",
       {"[ERRO] Erreur pour la requete POST vers '<webhook>' code de retour HTTP : 500", "",
        "[ERRO] 1"},
       false},
  };
  // Describes the record printed after a failure: the name, then 3 external, 2 updated, 1 created
  // and 0 errors, then two timestamps, each with zone and elapsed seconds. The times change with
  // each run, so a pattern is needed instead of fixed text.
  const std::regex record(
      R"(\{kestrelsync 3 2 1 0 (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9} ?){2}\})");
  for (const Case& c : cases) {
    Start({"--fleet", "3", "--known", "2", "--fault", c.fault});
    const JobRun run = RunWithEnvFile();
    EXPECT_EQ(0, run.exit_status) << c.fault;
    Lines_ want = {kStart, kSoapWarning, kInitDone};
    for (std::string line : c.webhook_lines) {
      // The address exists only once the sandbox has started, so the table holds a placeholder. 9
      // is the length of "<webhook>".
      if (size_t at = line.find("<webhook>"); at != std::string::npos) {
        line.replace(at, 9, MaskedWebhook());
      }
      want.push_back(line);
    }
    if (c.failed) want.push_back("[ERRO] failed sending report to url '" + MaskedWebhook() + "' :");
    Lines_ lines = Lines(run.out);
    // At this point `want` ends with the failure line, so its size is the index at which the
    // record must stand. Once matched, the record is erased and the remaining lines can be
    // compared exactly; the size test avoids reading past the end of a short output.
    if (c.failed && lines.size() > want.size()) {
      EXPECT_TRUE(std::regex_match(lines[want.size()], record)) << lines[want.size()];
      lines.erase(lines.begin() + static_cast<long>(want.size()));
    }
    const Lines_ closing = Closing(0, 3);
    want.insert(want.end(), closing.begin(), closing.end());
    EXPECT_EQ(want, lines) << c.fault;
  }
}

// The other kind of webhook answers 202, which the run must accept without any error line. The
// report goes out as an adaptive card, with the counters as facts instead of lines of text.
TEST_F(Run, ReportToAWorkflowWebhook) {
  Start({"--fleet", "6", "--known", "3", "--webhook-kind", "workflow"});
  const JobRun run = RunWithEnvFile();
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ(Join({{kStart, kSoapWarning, kInitDone}, Closing(0, 6)}), Lines(run.out));
  const auto reports = sandbox_->State()["webhook"]["reports"];
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("workflow", reports[0]["kind"]);
  EXPECT_EQ(202, reports[0]["status"]);
  const auto body = nlohmann::json::parse(reports[0]["body"].get<std::string>());
  EXPECT_EQ("message", body["type"]);
  const auto& attachment = body["attachments"][0];
  EXPECT_EQ("application/vnd.microsoft.card.adaptive", attachment["contentType"]);
  const auto& card = attachment["content"];
  EXPECT_EQ("AdaptiveCard", card["type"]);
  EXPECT_EQ("Résumé pour la tâche kestrelsync", card["body"][0]["text"]);
  const auto& facts = card["body"][1]["facts"];
  // At least four, since other facts may follow the counters; only the first four are read.
  ASSERT_GE(facts.size(), 4u);
  // The values are strings in the card. Of 6 firewalls, 3 were known, so 3 are added and 3
  // updated.
  const std::pair<const char*, const char*> counters[] = {
      {"Objets externes", "6"},
      {"Objets ajoutés dans Salesforce", "3"},
      {"Objets mis à jour dans Salesforce", "3"},
      {"Objets en erreur non synchronisés", "0"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(counters[i].first, facts[i]["title"]);
    EXPECT_EQ(counters[i].second, facts[i]["value"]);
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
