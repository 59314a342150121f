// The run as an operated process: stopped by its time limit or a signal,
// watched through its metrics by several instances, with its output closed
// under it; each driven through the built job against the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// The value of one sample of a metrics file ("" when absent).
std::string Sample(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

class Lifecycle : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    sandbox_ = std::make_unique<SandboxProcess>(args);
  }
  JobRun Run(const Env& overrides = {}, const RunWatch& watch = {}) {
    return RunJob(dir_.path(), WithOverrides(sandbox_->settings(), overrides), {}, watch);
  }
  // Waits until the sandbox holds a request (a "hold" fault).
  void WaitForHeld() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (sandbox_->State()["held"] != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

// The time limit or a stop signal, during a creation that never answers: the
// transfer is abandoned, nothing is sent after it, and the run's own thread
// tells the stop (the fatal line, the metrics, the failure alert) and exits 1.
TEST_F(Lifecycle, TheTimeLimitAndStopSignalsEndTheRunAndAreTold) {
  struct Case {
    std::string name;
    Env env;
    int signal;  // 0: the time limit ends the run
    std::string fatal;
  } cases[] = {
      {"time limit",
       {{"KESTRELSYNC_TIMEOUT_SECONDS", "8"}},
       0,
       "[FTAL] run stopped: it did not end within its time limit of 8 seconds "
       "(KESTRELSYNC_TIMEOUT_SECONDS)"},
      {"SIGTERM", {}, SIGTERM, "[FTAL] run stopped: SIGTERM received; nothing more was sent"},
      {"SIGINT", {}, SIGINT, "[FTAL] run stopped: SIGINT received; nothing more was sent"},
  };
  for (const std::string batch : {"1", "2"}) {
    for (const Case& c : cases) {
      const std::string name = c.name + " batch " + batch;
      Start({"--fleet", "6", "--known", "0", "--fault",
             batch == "1" ? "crm.create@3:hold" : "crm.collection.create@2:hold"});
      const std::string metrics = dir_.path() + "/kestrelsync.prom";
      Env env = {{"TEAMS_NOTIFY_FAILURE", "1"},
                 {"KESTRELSYNC_METRICS_FILE", metrics},
                 {"SALESFORCE_BATCH_SIZE", batch}};
      env.insert(c.env.begin(), c.env.end());
      RunWatch watch;
      if (c.signal != 0) {
        watch.beside = [this, signal = c.signal](pid_t pid) {
          WaitForHeld();
          kill(pid, signal);
        };
      }
      const JobRun run = Run(env, watch);
      EXPECT_EQ(1, run.exit_status) << name << run.out << run.err;
      const Lines_ out = Lines(run.out);
      ASSERT_FALSE(out.empty()) << name;
      EXPECT_EQ(c.fatal, out.back()) << name << run.out;
      const std::string text = ReadFile(metrics);
      EXPECT_EQ("0", Sample(text, "kestrelsync_last_run_success")) << name << text;
      EXPECT_EQ("0.000", Sample(text, "kestrelsync_last_success_timestamp_seconds")) << name;

      const auto state = sandbox_->State();
      // The held creation, still waiting, was the last request to the CRM:
      // the ones before it were answered, and nothing came after it.
      EXPECT_EQ(1, state["held"]) << name;
      EXPECT_EQ(batch == "1" ? 2 : 1,
                Requests(state, batch == "1" ? "crm.create" : "crm.collection.create"))
          << name;
      EXPECT_EQ(0, Requests(state, "crm.update") + Requests(state, "crm.collection.update"))
          << name;
      // The alert went out, and no report.
      const auto reports = state["webhook"]["reports"];
      ASSERT_EQ(1u, reports.size()) << name;
      const auto body = nlohmann::json::parse(reports[0]["body"].get<std::string>());
      EXPECT_EQ("Échec de la tâche kestrelsync", body["title"]) << name;
      EXPECT_NE(std::string::npos, body["text"].get<std::string>().find("run stopped")) << name;
      sandbox_.reset();
    }
  }
}

// A failure alert that gets no answer is given up within its own budget, and
// the run still ends with its fatal line and metrics.
TEST_F(Lifecycle, AFailureAlertThatHangsIsGivenUp) {
  Start({"--fleet", "3", "--fault", "crm.login:refuse", "--fault", "webhook:hold"});
  const std::string metrics = dir_.path() + "/kestrelsync.prom";
  RunWatch watch;
  // A stop signal during the alert does not cut it short: it has its budget.
  watch.beside = [this](pid_t pid) {
    WaitForHeld();
    kill(pid, SIGTERM);
  };
  const JobRun run =
      Run({{"TEAMS_NOTIFY_FAILURE", "1"}, {"KESTRELSYNC_METRICS_FILE", metrics}}, watch);
  EXPECT_EQ(1, run.exit_status) << run.out;
  const Lines_ out = Lines(run.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(0u, out[out.size() - 2].rfind("[FTAL] Erreur à l'authentification pour '", 0))
      << run.out;
  EXPECT_EQ(0u, out.back().rfind("[ERRO] failure alert not sent: ", 0)) << run.out;
  EXPECT_EQ("0", Sample(ReadFile(metrics), "kestrelsync_last_run_success"));
  EXPECT_EQ(1, sandbox_->State()["held"]);
  sandbox_->Release();
}

// A closed standard output (`kestrelsync | head -1`, a logger that died)
// loses log lines, not the run.
TEST_F(Lifecycle, AClosedOutputLosesLinesNotTheRun) {
  Start({"--fleet", "5", "--known", "1"});
  const JobRun run = Run({}, RunWatch{.beside = {}, .close_out_after_first_line = true});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ(Lines_{kNoEnvFile}, Lines(run.out));
  const auto state = sandbox_->State();
  EXPECT_EQ(4, state["crm"]["created"]);
  EXPECT_EQ(1u, state["webhook"]["reports"].size());
}

// The metrics file that monitoring reads: never waited on, only a finite last
// success carried over, 0 until the first success; each instance's samples
// told apart by a label, and its name in what it posts.
TEST_F(Lifecycle, MetricsThatMonitoringCanTrust) {
  Start({"--fleet", "3", "--fault", "crm.login:refuse"});
  const std::string path = dir_.path() + "/kestrelsync.prom";
  const Env metrics = {{"KESTRELSYNC_METRICS_FILE", path}};

  // A job that never succeeded, then one whose file holds +Inf.
  EXPECT_EQ(1, Run(metrics).exit_status);
  EXPECT_EQ("0.000", Sample(ReadFile(path), "kestrelsync_last_success_timestamp_seconds"));
  for (const char* value : {"+Inf", "NaN", "1e999"}) {
    std::ofstream(path) << "kestrelsync_last_success_timestamp_seconds " << value << "\n";
    EXPECT_EQ(1, Run(metrics).exit_status);
    EXPECT_EQ("0.000", Sample(ReadFile(path), "kestrelsync_last_success_timestamp_seconds"))
        << value;
  }

  // A FIFO at the path is refused at start-up, and nothing waits on it.
  const std::string fifo = dir_.path() + "/fifo.prom";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const JobRun refused = Run({{"KESTRELSYNC_METRICS_FILE", fifo}});
  EXPECT_EQ(1, refused.exit_status);
  EXPECT_EQ("[FTAL] invalid KESTRELSYNC_METRICS_FILE '" + fifo + "': not a regular file",
            Lines(refused.out).back());

  // Two instances: their samples differ by the label, their posts by name.
  Start({"--fleet", "3"});
  std::string texts[2];
  const char* names[] = {"paris", "lyon"};
  for (int i = 0; i < 2; ++i) {
    const std::string file = dir_.path() + "/" + names[i] + ".prom";
    ScratchDir folder;
    const JobRun run = RunJob(
        folder.path(), WithOverrides(sandbox_->settings(), {{"KESTRELSYNC_METRICS_FILE", file},
                                                            {"KESTRELSYNC_INSTANCE", names[i]}}));
    EXPECT_EQ(0, run.exit_status) << run.out;
    texts[i] = ReadFile(file);
    const std::string label = std::string("{instance_name=\"") + names[i] + "\"}";
    EXPECT_EQ("1", Sample(texts[i], "kestrelsync_last_run_success" + label)) << texts[i];
    EXPECT_EQ("3", Sample(texts[i], "kestrelsync_firewalls_seen" + label)) << texts[i];
    EXPECT_EQ("1", Sample(texts[i], std::string("kestrelsync_build_info{instance_name=\"") +
                                        names[i] + "\",version=\"0.1.0\"}"))
        << texts[i];
  }
  const auto reports = sandbox_->State()["webhook"]["reports"];
  ASSERT_EQ(2u, reports.size());
  for (int i = 0; i < 2; ++i) {
    const auto body = nlohmann::json::parse(reports[i]["body"].get<std::string>());
    EXPECT_EQ(std::string("Résumé pour la tâche kestrelsync ") + names[i], body["title"]);
  }
  const JobRun bad = Run({{"KESTRELSYNC_INSTANCE", "paris/1"}});
  EXPECT_EQ(1, bad.exit_status);
  EXPECT_EQ(
      "[FTAL] invalid KESTRELSYNC_INSTANCE 'paris/1': expected a name of 1 to 64 letters, digits, "
      "'.', '-' and '_'",
      Lines(bad.out).back());
}

// A secret's file setting that holds the secret itself is never shown; one
// saved with CR LF reads the same in the check and the run.
TEST_F(Lifecycle, SecretFileSettingsNeverShowTheirValue) {
  Start({"--fleet", "3", "--crm-password", "CanaryPasswordAsPath1"});
  const JobRun run = Run({{"SALESFORCE_PWD", ""},
                          {"SALESFORCE_PWD_FILE", "CanaryPasswordAsPath1"},
                          {"TEAMS_NOTIFY_FAILURE", "1"}});
  EXPECT_EQ(1, run.exit_status);
  ExpectNoCanary(run, {"CanaryPasswordAsPath1"}, "password as its file's path");
  EXPECT_EQ(0u, sandbox_->State()["requests"].size());

  ScratchDir files;
  const std::string url_file = files.path() + "/teams-url";
  std::ofstream(url_file, std::ios::binary) << sandbox_->settings().at("TEAMS_URL") << "\r\n";
  const Env crlf = {{"TEAMS_URL", ""}, {"TEAMS_URL_FILE", url_file}};
  EXPECT_EQ(
      0, RunJob(dir_.path(), WithOverrides(sandbox_->settings(), crlf), {"--check"}).exit_status);
  const JobRun posted = Run(crlf);
  EXPECT_EQ(0, posted.exit_status) << posted.out << posted.err;
  EXPECT_EQ(1u, sandbox_->State()["webhook"]["reports"].size());
}

}  // namespace
}  // namespace kestrelsync::e2e
