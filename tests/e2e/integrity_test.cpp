// The job's first promise, as a user would try it against services and
// networks that misbehave: a run never duplicates a record, never writes to a
// record that is not its firewall's, and never passes a failure off as a run
// of zero firewalls. Each scenario asserts the exit status, every line on both
// streams, what the CRM holds afterwards, whether a report was posted, and
// that no secret appears.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

using Lines_ = std::vector<std::string>;

const std::vector<std::string> kCanaries = {"IntegCanaryPanoPass",   "IntegCanaryPanoKey",
                                            "IntegCanaryCrmPass",    "IntegCanaryCrmToken",
                                            "IntegCanaryCrmSession", "integcanarywebhook"};

const std::string kNoEnvFile = "[INFO] open .env: no such file or directory";
const std::string kStart = "[INFO] Synchronization job 'kestrelsync' starting...";
const std::string kInitDone = "[DBUG] Initialization ending sucessfully";
const std::string kLogin = "[crm] User integration@kestrel-demo.example authenticated.";
const std::string kLoginRefused =
    "[FTAL] Erreur à l'authentification pour 'integration@kestrel-demo.example'";
const std::string kNotRepeated =
    "the connection closed before the answer arrived; not sent again, the request is not safe "
    "to repeat";

Lines_ Join(std::initializer_list<Lines_> parts) {
  Lines_ all;
  for (const Lines_& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Lines_ Closing(int errors, int items) {
  return {"[INFO] Synchronization job 'kestrelsync' ended successfully in <duration>",
          std::to_string(errors) + " sync error", std::to_string(items) + " items sync"};
}

// The lines with the loopback hosts named <pano>, <crm> and <webhook>.
Lines_ Normalized(const std::string& output, const Env& settings) {
  const std::string crm = settings.at("SALESFORCE_LOGIN_URL").substr(8);
  const std::string teams = settings.at("TEAMS_URL").substr(8);
  const std::map<std::string, std::string> hosts = {
      {settings.at("PANORAMA_HOST"), "<pano>"},
      {crm.substr(0, crm.find('/')), "<crm>"},
      {teams.substr(0, teams.find('/')), "<webhook>"}};
  Lines_ lines;
  for (std::string line : Lines(output)) {
    for (const auto& [host, name] : hosts) {
      for (size_t at = line.find(host); at != std::string::npos; at = line.find(host, at)) {
        line.replace(at, host.size(), name);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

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
    if (fw["serial"] != "") count[fw["serial"]] = 1;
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
  void Start(std::vector<std::string> args) {
    const std::vector<std::string> secrets = {
        "--pano-password", kCanaries[0], "--pano-key",       kCanaries[1],
        "--crm-password",  kCanaries[2], "--crm-token",      kCanaries[3],
        "--crm-session",   kCanaries[4], "--webhook-secret", kCanaries[5]};
    args.insert(args.end(), secrets.begin(), secrets.end());
    sandbox_ = std::make_unique<SandboxProcess>(args);
  }
  // A run with every setting exported (no .env), some changed.
  JobRun Run(const Env& overrides = {}, const std::string& scenario = "") {
    JobRun run = RunJob(dir_.path(), WithOverrides(sandbox_->settings(), overrides));
    ExpectNoCanary(run, kCanaries, scenario);
    return run;
  }
  Lines_ Out(const JobRun& run) const { return Normalized(run.out, sandbox_->settings()); }
  Lines_ Err(const JobRun& run) const { return Normalized(run.err, sandbox_->settings()); }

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
    ASSERT_GE(out.size(), 3u + failed.size()) << c.name;
    Lines_ errors(out.begin() + 3, out.begin() + 3 + static_cast<long>(failed.size()));
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(failed, errors) << c.name;
    out.erase(out.begin() + 3, out.begin() + 3 + static_cast<long>(failed.size()));
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kInitDone}, Closing(c.errors, 4)}), out) << c.name;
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
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kInitDone}, Closing(0, 4)}), Out(second)) << c.name;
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

}  // namespace
}  // namespace kestrelsync::e2e
