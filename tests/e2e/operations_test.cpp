// What operators rely on: the command line, the exit status, the metrics
// file, the failure alert and secrets kept in files, each driven through the
// built job against the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// The samples of a metrics file by name (labels included), HELP and TYPE
// checked on the way.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  // Metric names whose TYPE line has been read so far, so a sample ahead of its TYPE line fails
  // the check below.
  std::set<std::string> typed;
  while (std::getline(lines, line)) {
    // The name runs from position 7, after the prefix, to the next space: in "# TYPE a gauge" that
    // space is at 8, and 8 less 7 leaves one character, "a".
    if (line.rfind("# TYPE ", 0) == 0) typed.insert(line.substr(7, line.find(' ', 7) - 7));
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    const std::string name = line.substr(0, space);
    // Labels are cut off before the lookup; without a brace find returns npos and the whole name
    // is looked up.
    EXPECT_TRUE(typed.count(name.substr(0, name.find('{')))) << line;
    samples[name] = line.substr(space + 1);
  }
  return samples;
}

// promtool's verdict on a metrics file: its output, empty when clean.
std::string Promtool(const std::string& path) {
  // The path sits in single quotes for the shell and must hold none itself. Standard error is
  // merged in so that complaints end up in the result.
  const std::string command = "promtool check metrics < '" + path + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // Reached when no shell could be started. With a shell but no promtool, the shell's error text
  // and status come back below, so a missing tool fails the tests rather than passing them.
  if (pipe == nullptr) return "promtool did not start";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0) output += "\n(promtool exit status " + std::to_string(status) + ")";
  return output;
}

// Start may be called several times in a test: it replaces the sandbox with its records and
// request log, while dir_ and the files in it stay, which is how one metrics file passes through
// several sandboxes.
class Operations : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    sandbox_ = std::make_unique<SandboxProcess>(args);
  }
  // The settings are read from the current sandbox at each call, so Start must come first, and a
  // run after a restart reaches the new one.
  JobRun Run(const Env& overrides = {}, const std::vector<std::string>& args = {}) {
    return RunJob(dir_.path(), WithOverrides(sandbox_->settings(), overrides), args);
  }
  std::string MaskedWebhook() const {
    const std::string url = sandbox_->settings().at("TEAMS_URL");
    // The search starts at 8, past the slashes of the https scheme, so it finds the slash that
    // opens the path; everything from there on gives way to the mask.
    return url.substr(0, url.find('/', 8)) + "/***";
  }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(Operations, HelpVersionAndWrongArgumentsReadAndSendNothing) {
  Start({"--fleet", "2"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "Usage: kestrelsync [--dry-run] [--check]\n", ""},
      {{"-h"}, 0, "Usage: kestrelsync [--dry-run] [--check]\n", ""},
      {{"--version"}, 0, "kestrelsync 0.1.0\n", ""},
  };
  // The refusal goes to standard error, and equality with this fixed text is what proves that the
  // argument was not repeated.
  const std::string usage = "usage: kestrelsync [--dry-run] [--check] | --help | --version\n";
  for (const Case& c : cases) {
    const JobRun run = Run({}, c.args);
    EXPECT_EQ(c.status, run.exit_status) << c.args[0];
    EXPECT_EQ(0u, run.out.find(c.out_starts)) << run.out;
    EXPECT_EQ("", run.err) << c.args[0];
  }
  // A mistyped argument may be a secret: it is not echoed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"CanaryArgument1"}, {"--help", "--dry-run"}, {"--dry-run", "extra"}}) {
    // Status 2 keeps a wrong command line apart from a failed run, which exits 1. Known arguments
    // are refused too when combined, as --help with --dry-run.
    const JobRun run = Run({}, args);
    EXPECT_EQ(2, run.exit_status) << args[0];
    EXPECT_EQ("", run.out) << args[0];
    EXPECT_EQ(usage, run.err) << args[0];
  }
  // A bad setting is not even read.
  EXPECT_EQ(0, Run({{"KESTRELSYNC_DRY_RUN", "yes"}}, {"--version"}).exit_status);
  // One look at the end covers all the runs above, since they share this sandbox.
  EXPECT_EQ(0u, sandbox_->State()["requests"].size());
}

TEST_F(Operations, DryRunArgumentIsTheDryRunSetting) {
  // Four firewalls with two known would need two creations and two updates, so the zero counts
  // below mean that writes were held back.
  Start({"--fleet", "4", "--known", "2"});
  const JobRun run = Run({}, {"--dry-run"});
  EXPECT_EQ(0, run.exit_status) << run.out;
  const Lines_ lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("[INFO] dry run: nothing will be written to the CRM", lines[2]);
  const auto state = sandbox_->State();
  EXPECT_EQ(0, Requests(state, "crm.create") + Requests(state, "crm.update"));
  EXPECT_EQ(0u, state["webhook"]["reports"].size());
}

TEST_F(Operations, CheckTellsEachCheckAndWritesNothing) {
  Start({"--fleet", "3", "--known", "2"});
  const JobRun run = Run({}, {"--check"});
  EXPECT_EQ(0, run.exit_status) << run.out << run.err;
  // Every setting is read first, before any request.
  EXPECT_EQ((Lines_{kNoEnvFile, kStart, "check settings: ok (every setting read)",
                    "check webhook URL: ok (" + MaskedWebhook() + ")",
                    "check management server: ok (API key obtained)", kSoapWarning,
                    "check CRM: ok (logged in, 2 firewall records in the index)", kInitDone,
                    "check: every check held; nothing was written or posted"}),
            Lines(run.out));
  EXPECT_EQ((Lines_{"pano.keygen 200", "pano.ha 200", "crm.login 200", "crm.query 200"}),
            RequestLines(sandbox_->State()));

  struct Case {
    std::vector<std::string> sandbox;
    Env overrides;
    std::string failed;
  } cases[] = {
      {{"--fault", "crm.login:refuse"}, {}, "check CRM: failed"},
      {{"--fault", "pano.keygen:refuse"}, {}, "check management server: failed"},
      {{}, {{"SALESFORCE_PWD", ""}}, "check settings: failed"},
      {{}, {{"TEAMS_URL", "ftp://example.com/x"}}, "check webhook URL: failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fleet", "3", "--known", "2"};
    args.insert(args.end(), c.sandbox.begin(), c.sandbox.end());
    Start(args);
    const JobRun failed = Run(c.overrides, {"--check"});
    EXPECT_EQ(1, failed.exit_status) << c.failed;
    const Lines_ lines = Lines(failed.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(0u, lines[lines.size() - 2].rfind("[FTAL] ", 0)) << failed.out;
    EXPECT_EQ(c.failed, lines.back()) << failed.out;
    // A named object outlives the loop; walking into a temporary could leave the range dangling.
    const nlohmann::json state = sandbox_->State();
    for (const auto& request : state["requests"]) {
      const std::string endpoint = request["endpoint"];
      // A list of permitted endpoints rather than an exact sequence, because the cases stop the
      // check at different points. No write, webhook or device list request is among them.
      EXPECT_TRUE(endpoint == "pano.keygen" || endpoint == "pano.ha" || endpoint == "crm.login" ||
                  endpoint == "crm.query")
          << endpoint;
    }
  }
}

TEST_F(Operations, StrictExitReportsRefusedWrites) {
  // Two refused firewalls out of five give the 2 and the 5 in the closing lines.
  Start({"--fleet", "5", "--known", "2", "--refuse-writes", "0,3"});
  const JobRun lenient = Run();
  EXPECT_EQ(0, lenient.exit_status);
  const JobRun strict = Run({{"KESTRELSYNC_STRICT_EXIT", "1"}});
  // Status 3 stands for a run that finished with refused writes, apart from 1 for a fatal stop:
  // the closing lines are still printed and the report is still posted.
  EXPECT_EQ(3, strict.exit_status) << strict.out;
  const Lines_ lines = Lines(strict.out);
  EXPECT_EQ(Closing(2, 5), Lines_(lines.end() - 3, lines.end()));
  EXPECT_EQ(2u, sandbox_->State()["webhook"]["reports"].size());

  Start({"--fleet", "5", "--known", "2"});
  EXPECT_EQ(0, Run({{"KESTRELSYNC_STRICT_EXIT", "true"}}).exit_status);
  const JobRun wrong = Run({{"KESTRELSYNC_STRICT_EXIT", "yes"}});
  EXPECT_EQ(1, wrong.exit_status);
  EXPECT_EQ((Lines_{kNoEnvFile, kStart,
                    "[FTAL] invalid KESTRELSYNC_STRICT_EXIT 'yes': expected 1 or true (unset or "
                    "empty: off)"}),
            Lines(wrong.out));
}

TEST_F(Operations, MetricsFileAfterGoodRefusedAndFatalRuns) {
  Start({"--fleet", "6", "--known", "2", "--api-limit", "15000"});
  // One path for the runs below, since the time of the last success is carried over through the
  // file a run finds there.
  const std::string path = dir_.path() + "/kestrelsync.prom";
  const Env metrics = {{"KESTRELSYNC_METRICS_FILE", path}};

  const JobRun good = Run(metrics);
  EXPECT_EQ(0, good.exit_status) << good.out;
  // The CRM told its usage: 1 query and 6 writes of this run.
  const Lines_ lines = Lines(good.out);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "[INFO] CRM API usage: 7 of 15000 requests in the last 24 h"))
      << good.out;
  std::string text = ReadFile(path);
  EXPECT_EQ("", Promtool(path)) << text;
  // Not const, because operator[] does the lookups; a missing sample then reads as empty and fails
  // its comparison.
  auto samples = Samples(text);
  EXPECT_EQ("1", samples["kestrelsync_last_run_success"]);
  EXPECT_EQ("6", samples["kestrelsync_firewalls_seen"]);
  EXPECT_EQ("4", samples["kestrelsync_records_created"]);
  EXPECT_EQ("2", samples["kestrelsync_records_updated"]);
  EXPECT_EQ("0", samples["kestrelsync_firewalls_failed"]);
  EXPECT_EQ("7", samples["kestrelsync_crm_api_requests_used"]);
  EXPECT_EQ("15000", samples["kestrelsync_crm_api_requests_limit"]);
  EXPECT_EQ("1", samples["kestrelsync_build_info{version=\"0.1.0\"}"]);
  // Kept to be compared after the fatal run. In a good run it equals the time of the run itself.
  const std::string success_time = samples["kestrelsync_last_success_timestamp_seconds"];
  EXPECT_EQ(samples["kestrelsync_last_run_timestamp_seconds"], success_time);
  struct stat info {};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 0777);

  // A fatal run: failure, the earlier success time carried over.
  Start({"--fleet", "6", "--known", "2", "--fault", "crm.query:refuse"});
  EXPECT_EQ(1, Run(metrics).exit_status);
  text = ReadFile(path);
  EXPECT_EQ("", Promtool(path)) << text;
  samples = Samples(text);
  EXPECT_EQ("0", samples["kestrelsync_last_run_success"]);
  EXPECT_EQ(success_time, samples["kestrelsync_last_success_timestamp_seconds"]);
  // The run ended at the index query, so its own figure is 0, not the 6 left in the file by the
  // run before.
  EXPECT_EQ("0", samples["kestrelsync_firewalls_seen"]);
  // Usage that the CRM did not tell is left out rather than written as 0.
  EXPECT_EQ(0u, samples.count("kestrelsync_crm_api_requests_used"));

  // Refused writes: a success unless the exit status says otherwise.
  Start({"--fleet", "6", "--known", "2", "--refuse-writes", "1,4"});
  EXPECT_EQ(0, Run(metrics).exit_status);
  samples = Samples(ReadFile(path));
  EXPECT_EQ("1", samples["kestrelsync_last_run_success"]);
  EXPECT_EQ("2", samples["kestrelsync_firewalls_failed"]);
  const std::string later_success = samples["kestrelsync_last_success_timestamp_seconds"];
  // Strict mode turns the same two refusals into a failed run, so the success sample must drop to
  // 0 while the time of the lenient run stays.
  EXPECT_EQ(3, Run(WithOverrides(metrics, {{"KESTRELSYNC_STRICT_EXIT", "1"}})).exit_status);
  text = ReadFile(path);
  EXPECT_EQ("", Promtool(path)) << text;
  samples = Samples(text);
  EXPECT_EQ("0", samples["kestrelsync_last_run_success"]);
  EXPECT_EQ("2", samples["kestrelsync_firewalls_failed"]);
  EXPECT_EQ(later_success, samples["kestrelsync_last_success_timestamp_seconds"]);
  // No temporary file is left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // The prefix also matches a temporary name made by adding a suffix. Each match adds 1, so a
    // total of 1 means the metrics file alone.
    files += entry.path().filename().string().rfind("kestrelsync.prom", 0) == 0;
  }
  EXPECT_EQ(1, files);

  const JobRun wrong = Run({{"KESTRELSYNC_METRICS_FILE", "relative.prom"}});
  EXPECT_EQ(1, wrong.exit_status);
  EXPECT_EQ("[FTAL] invalid KESTRELSYNC_METRICS_FILE 'relative.prom': not an absolute path",
            Lines(wrong.out).back());
}

TEST_F(Operations, FailureAlertForFatalAtStartAndInTheRun) {
  struct Case {
    std::string name;
    std::vector<std::string> sandbox;
    // The start of the fatal text after its level tag. Three licences against four summaries come
    // from the fleet of 3 and the one extra device of --devices-only.
    std::string fatal;
  } cases[] = {
      {"login refused", {"--fault", "crm.login:refuse"}, "Erreur à l'authentification pour '"},
      {"lists differ",
       {"--devices-only", "1"},
       "exited because number of licence and summaries differ (3 licences & 4 summaries)"},
  };
  // The two webhook kinds take differently shaped bodies, so both fatals are run against each of
  // them, four rounds in all.
  for (const std::string kind : {"connector", "workflow"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"--fleet", "3", "--webhook-kind", kind};
      args.insert(args.end(), c.sandbox.begin(), c.sandbox.end());
      Start(args);
      // Off by default: nothing is posted.
      EXPECT_EQ(1, Run().exit_status);
      // The same sandbox serves the next run, so an empty list here makes the single report below
      // that run's own.
      EXPECT_EQ(0u, sandbox_->State()["webhook"]["reports"].size());

      const JobRun run = Run({{"TEAMS_NOTIFY_FAILURE", "1"}});
      EXPECT_EQ(1, run.exit_status) << c.name;
      const std::string fatal_line = Lines(run.out).back();
      // Asserted, since the next step cuts the 7 characters of "[FTAL] " and compares the rest
      // with the alert.
      ASSERT_EQ(0u, fatal_line.rfind("[FTAL] " + c.fatal, 0)) << run.out;
      const std::string fatal_text = fatal_line.substr(7);
      const auto reports = sandbox_->State()["webhook"]["reports"];
      ASSERT_EQ(1u, reports.size()) << kind << " " << c.name;
      EXPECT_EQ(kind, reports[0]["kind"]);
      const auto body = nlohmann::json::parse(reports[0]["body"].get<std::string>());
      static const std::regex kDate(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)");
      if (kind == "connector") {
        EXPECT_EQ("Échec de la tâche kestrelsync", body["title"]);
        const std::string text = body["text"];
        // This body is HTML, so the ampersand of "3 licences & 4 summaries" must arrive escaped,
        // while the workflow card below carries the text as it is.
        EXPECT_EQ(0u, text.find("Erreur : <b>" +
                                std::regex_replace(fatal_text, std::regex("&"), "&amp;") +
                                "</b></br>Date : <i>"))
            << text;
        EXPECT_TRUE(std::regex_search(text, kDate)) << text;
      } else {
        const auto& card = body["attachments"][0]["content"];
        EXPECT_EQ("Échec de la tâche kestrelsync", card["body"][0]["text"]);
        const auto& facts = card["body"][1]["facts"];
        EXPECT_EQ("Erreur", facts[0]["title"]);
        EXPECT_EQ(fatal_text, facts[0]["value"]);
        EXPECT_EQ("Date", facts[1]["title"]);
        EXPECT_TRUE(std::regex_match(facts[1]["value"].get<std::string>(), kDate));
      }
    }
  }
  // A fatal before the webhook URL is known posts nothing; a failed alert
  // changes nothing else.
  Start({"--fleet", "3"});
  JobRun early = Run({{"TEAMS_NOTIFY_FAILURE", "1"}, {"PANORAMA_HOST", ""}});
  EXPECT_EQ(1, early.exit_status);
  EXPECT_EQ(0u, sandbox_->State()["requests"].size());
  Start({"--fleet", "3", "--fault", "crm.login:refuse", "--fault", "webhook:refuse"});
  const JobRun refused = Run({{"TEAMS_NOTIFY_FAILURE", "1"}});
  EXPECT_EQ(1, refused.exit_status);
  const Lines_ lines = Lines(refused.out);
  ASSERT_GE(lines.size(), 3u);
  // The alert's error follows the fatal line, and the exit status stays 1.
  EXPECT_EQ("[ERRO] failure alert not sent: the webhook did not acknowledge it", lines.back());
}

TEST_F(Operations, SecretsFromFilesAndCredentials) {
  const std::vector<std::string> canaries = {"CanaryFilePano1", "CanaryFileCrm2",
                                             "CanaryFileToken3", "CanaryFileHook4"};
  Start({"--fleet", "3", "--known", "1", "--pano-password", canaries[0], "--crm-password",
         canaries[1], "--crm-token", canaries[2], "--webhook-secret", canaries[3]});
  const Env& settings = sandbox_->settings();
  const char* secrets[] = {"PANORAMA_PASSWORD", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN",
                           "TEAMS_URL"};
  ScratchDir files;
  ScratchDir credentials;
  Env from_files, from_credentials = {{"CREDENTIALS_DIRECTORY", credentials.path()}};
  for (const char* name : secrets) {
    // One trailing line feed is dropped.
    from_files[std::string(name) + "_FILE"] = files.Write(name, settings.at(name) + "\n");
    credentials.Write(name, settings.at(name));
    // The direct variable is removed in both sets, since it would win over the other sources and
    // leave them untested.
    from_files[name] = "";
    from_credentials[name] = "";
  }
  for (const Env& overrides : {from_files, from_credentials}) {
    const JobRun run = Run(overrides);
    EXPECT_EQ(0, run.exit_status) << run.out << run.err;
    ExpectNoCanary(run, canaries, "secrets from files");
  }
  EXPECT_EQ(2u, sandbox_->State()["webhook"]["reports"].size());

  // The variable wins over its file, the file over the credential.
  Env wrong_file = from_credentials;
  wrong_file["SALESFORCE_PWD_FILE"] = files.Write("wrong", "CanaryWrongPwd5");
  wrong_file["SALESFORCE_PWD"] = settings.at("SALESFORCE_PWD");
  EXPECT_EQ(0, Run(wrong_file).exit_status);

  // The file that is too big holds 70000 filler characters and then a canary of 14, so it passes
  // the 65536 limit and would betray any printing of its end.
  struct Case {
    std::string name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing", files.path() + "/nothing", "No such file or directory"},
      {"a folder", files.path(), "not a regular file"},
      {"too big", files.Write("big", std::string(70000, 'x') + canaries[1]),
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // The variable has to be removed along with setting the path, or it would win and the file
    // would not be read.
    const JobRun run = Run({{"SALESFORCE_PWD", ""}, {"SALESFORCE_PWD_FILE", c.path}});
    EXPECT_EQ(1, run.exit_status) << c.name;
    // The path is never shown: given by mistake, it may be the password.
    EXPECT_EQ(
        "[FTAL] cannot read SALESFORCE_PWD from the file SALESFORCE_PWD_FILE names: " + c.reason,
        Lines(run.out).back())
        << c.name;
    ExpectNoCanary(run, canaries, c.name);
  }
  // A credential folder without the secret: the setting is missing.
  const JobRun missing =
      Run({{"SALESFORCE_SECURITY_TOKEN", ""}, {"CREDENTIALS_DIRECTORY", files.path() + "/none"}});
  EXPECT_EQ(1, missing.exit_status);
  // The folder does not exist, yet the message is the one for an unset setting, not a read error.
  EXPECT_EQ(
      "[FTAL] La variable d'environnement 'SALESFORCE_SECURITY_TOKEN' n'est pas correctement "
      "définie.",
      Lines(missing.out).back());
}

// The warn lines of the retries, without the wait's figure (it is random)
// or the request a transport failure names (its URL changes each run).
Lines_ RetryLines(const std::string& out) {
  // Matches the wait with its one decimal, so that " in 1.5 s " becomes a fixed text that can be
  // compared.
  static const std::regex kWait(" in [0-9]+\\.[0-9] s ");
  // Matches from the closing bracket of the retry count through the method and the quoted URL; the
  // replacement puts the bracket and its colon back.
  static const std::regex kRequest("\\): [A-Z]+ \"[^\"]*\": ");
  Lines_ retries;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("[WARN] retrying ", 0) == 0) {
      retries.push_back(
          std::regex_replace(std::regex_replace(line, kWait, " in <wait> "), kRequest, "): "));
    }
  }
  return retries;
}

TEST_F(Operations, TransientAnswersAreTriedAgainWhenThatIsSafe) {
  struct Case {
    std::string name;
    // The first entry follows a --fault that already ends the argument list, so a further fault
    // brings its own --fault before it.
    std::vector<std::string> faults;
    Lines_ retries;
    int failed;   // pushes counted as failed
    // Five firewalls with two known need 3 creations, and each retry adds a request: one makes 4,
    // two make 5. A lost answer stays at 3, since trying again could create the record twice.
    int creates;  // creation requests the CRM received
  } cases[] = {
      {"locked row on a creation",
       {"crm.create@1:locked"},
       {"[WARN] retrying the creation in <wait> (retry 1 of 2): HTTP status 400 "
        "UNABLE_TO_LOCK_ROW"},
       0,
       4},
      {"CRM unavailable for a creation",
       {"crm.create@2:status=503"},
       {"[WARN] retrying the creation in <wait> (retry 1 of 2): HTTP status 503 "
        "SERVER_UNAVAILABLE"},
       0,
       4},
      {"index query unavailable once",
       {"crm.query@1:status=503"},
       {"[WARN] retrying the index query in <wait> (retry 1 of 2): HTTP status 503 "
        "SERVER_UNAVAILABLE"},
       0,
       3},
      {"device list cut short",
       {"pano.devices@1:drop"},
       {"[WARN] retrying the device list in <wait> (retry 1 of 2): transfer closed with "
        "outstanding read data "
        "remaining"},
       0,
       3},
      {"device list unavailable twice",
       {"pano.devices@1:status=503", "--fault", "pano.devices@2:status=502"},
       {"[WARN] retrying the device list in <wait> (retry 1 of 2): HTTP status 503",
        "[WARN] retrying the device list in <wait> (retry 2 of 2): HTTP status 502"},
       0,
       3},
      {"daily limit reached: never again", {"crm.update@1:status=403"}, {}, 1, 3},
      {"creation whose answer was lost: never again", {"crm.create@1:lost"}, {}, 1, 3},
      {"locked row three times: given up",
       {"crm.create@1:locked", "--fault", "crm.create@2:locked", "--fault", "crm.create@3:locked"},
       {"[WARN] retrying the creation in <wait> (retry 1 of 2): HTTP status 400 "
        "UNABLE_TO_LOCK_ROW",
        "[WARN] retrying the creation in <wait> (retry 2 of 2): HTTP status 400 "
        "UNABLE_TO_LOCK_ROW"},
       1,
       5},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fleet",       "5", "--known", "2",
                                     "--retry-after", "0", "--fault"};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    Start(args);
    const JobRun run = Run();
    EXPECT_EQ(0, run.exit_status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(c.retries, RetryLines(run.out)) << c.name << "\n" << run.out;
    const Lines_ lines = Lines(run.out);
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(Closing(c.failed, 5), Lines_(lines.end() - 3, lines.end())) << c.name;
    const nlohmann::json state = sandbox_->State();
    EXPECT_EQ(c.creates, Requests(state, "crm.create")) << c.name;
    // Each firewall has one record at most: no retry made a second one.
    std::map<std::string, int> records;
    for (const auto& record : state["crm"]["records"]) {
      // A record without a serial number is counted under the empty name rather than throwing.
      ++records[record["fields"].value("Numero_de_serie__c", "")];
    }
    for (const auto& [serial, count] : records) EXPECT_EQ(1, count) << c.name << " " << serial;
  }

  // KESTRELSYNC_RETRIES=0: one try; a bad value ends the start.
  Start({"--fleet", "5", "--known", "2", "--fault", "crm.create@1:locked"});
  const JobRun once = Run(kOneTry);
  EXPECT_EQ(Lines_{}, RetryLines(once.out));
  // The three creations needed, and no fourth for the locked one.
  EXPECT_EQ(3, Requests(sandbox_->State(), "crm.create"));
  const JobRun wrong = Run({{"KESTRELSYNC_RETRIES", "-1"}});
  EXPECT_EQ(1, wrong.exit_status);
  EXPECT_EQ((Lines_{kNoEnvFile, kStart,
                    "[FTAL] invalid KESTRELSYNC_RETRIES '-1': expected a whole number from 0 to 5 "
                    "(unset: 2)"}),
            Lines(wrong.out));
}

}  // namespace
}  // namespace kestrelsync::e2e
