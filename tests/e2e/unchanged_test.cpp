// SALESFORCE_SKIP_UNCHANGED, seen from outside: the index reads the written
// fields, a record that already holds what the run would write is not
// written, one that differs (changed or cleared by hand) is written whole, per
// record and in batches; dry runs tell which is which.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

const std::string kSession = "SESSION";

int Writes(const nlohmann::json& state) {
  return Requests(state, "crm.update") + Requests(state, "crm.create") +
         Requests(state, "crm.collection.update") + Requests(state, "crm.collection.create");
}

std::string Unchanged(int n) {
  return "[INFO] " + std::to_string(n) + " records unchanged, not written";
}

class SkipUnchanged : public ::testing::Test {
 protected:
  void Start() {
    sandbox_ = std::make_unique<SandboxProcess>(std::vector<std::string>{
        "--fleet", "6", "--known", "3", "--crm-session", kSession, "--log-exchanges"});
  }
  JobRun Run(const std::string& batch_size, const std::vector<std::string>& args = {}) {
    return RunJob(dir_.path(),
                  WithOverrides(sandbox_->settings(), {{"SALESFORCE_SKIP_UNCHANGED", "1"},
                                                       {"SALESFORCE_BATCH_SIZE", batch_size}}),
                  args);
  }
  // Changes a record's fields as someone would by hand.
  void Edit(const std::string& id, const std::string& body) {
    const std::string base = sandbox_->settings().at("SALESFORCE_LOGIN_URL");
    httplib::Client client(base);
    client.set_ca_cert_path(sandbox_->settings().at("SSL_CERT_FILE").c_str());
    client.enable_server_certificate_verification(true);
    auto answer = client.Patch(("/services/data/v54.0/sobjects/PaloAlto_Firewall__c/" + id).c_str(),
                               {{"Authorization", "Bearer " + kSession}}, body, "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(204, answer->status) << answer->body;
  }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(SkipUnchanged, OnlyWhatChangedIsWrittenPerRecordAndInBatches) {
  for (const std::string batch_size : {"1", "50"}) {
    Start();
    // The known records hold an older software version: all are written.
    const JobRun first = Run(batch_size);
    ASSERT_EQ(0, first.exit_status) << first.out << first.err;
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone, Unchanged(0)}, Closing(0, 6)}),
              Lines(first.out))
        << batch_size;
    const nlohmann::json written = sandbox_->State();
    EXPECT_EQ(3, written["crm"]["created"]) << batch_size;
    EXPECT_EQ(3, written["crm"]["updated"]) << batch_size;
    const std::string query = written["requests"][3]["target"];
    EXPECT_NE(std::string::npos, query.find("Prochaine_expiration__c")) << query;

    // Nothing changed: nothing is written, everything counts as synchronized.
    const JobRun second = Run(batch_size);
    ASSERT_EQ(0, second.exit_status) << second.out << second.err;
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone, Unchanged(6)}, Closing(0, 6)}),
              Lines(second.out))
        << batch_size;
    const nlohmann::json same = sandbox_->State();
    EXPECT_EQ(Writes(written), Writes(same)) << batch_size;
    const std::string report = ReportText(same["webhook"]["reports"][1]);
    EXPECT_EQ(0u, report.find("Objets externes : <b>6</b></br>"
                              "Objets ajoutés dans Salesforce : <b>0</b></br>"
                              "Objets mis à jour dans Salesforce : <b>0</b></br>"
                              "Objets inchangés, non écrits dans Salesforce : <b>6</b></br>"
                              "Objets en erreur non synchronisés : <b>0</b></br>"))
        << report;

    // A host name renamed and an uptime cleared by hand: those two records
    // are written back whole, and end as the first run left them.
    const nlohmann::json& records = same["crm"]["records"];
    const std::string renamed = records[0]["Id"], cleared = records[4]["Id"];
    Edit(renamed, R"({"Nom_dhote__c":"renamed-by-hand"})");
    Edit(cleared, R"({"Uptime__c":null})");
    const int edited = Writes(sandbox_->State());
    const JobRun third = Run(batch_size);
    ASSERT_EQ(0, third.exit_status) << third.out << third.err;
    EXPECT_EQ(Join({{kNoEnvFile, kStart, kSoapWarning, kInitDone, Unchanged(4)}, Closing(0, 6)}),
              Lines(third.out))
        << batch_size;
    const nlohmann::json after = sandbox_->State();
    EXPECT_EQ(edited + (batch_size == "1" ? 2 : 1), Writes(after)) << batch_size;
    std::vector<std::string> updated_ids;
    for (const auto& request : after["requests"]) {
      if (request["endpoint"] == "crm.update") {
        const std::string path = request["path"];
        updated_ids.push_back(path.substr(path.rfind('/') + 1));
      } else if (request["endpoint"] == "crm.collection.update") {
        const nlohmann::json body = nlohmann::json::parse(request["body"].get<std::string>());
        for (const auto& record : body["records"]) {
          updated_ids.push_back(record["id"]);
        }
      }
    }
    ASSERT_LE(2u, updated_ids.size());
    std::vector<std::string> last_two(updated_ids.end() - 2, updated_ids.end());
    std::sort(last_two.begin(), last_two.end());
    std::vector<std::string> want = {renamed, cleared};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, last_two) << batch_size;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["fields"], after["crm"]["records"][i]["fields"]) << batch_size << i;
    }
  }
}

// Records that already hold what the run writes, as the stand-in seeds them
// for every kind of licence list the fleet holds (a support licence first,
// licences without a date): none is written.
TEST_F(SkipUnchanged, RecordsAlreadyCurrentAreNotWritten) {
  sandbox_ = std::make_unique<SandboxProcess>(
      std::vector<std::string>{"--fleet", "120", "--known", "100", "--known-current"});
  const JobRun run = Run("1");
  ASSERT_EQ(0, run.exit_status) << run.out << run.err;
  const Lines_ lines = Lines(run.out);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), Unchanged(100))) << run.out;
  const nlohmann::json state = sandbox_->State();
  EXPECT_EQ(0, state["crm"]["updated"]);
  EXPECT_EQ(20, state["crm"]["created"]);
}

TEST_F(SkipUnchanged, DryRunsTellTheUnchangedApart) {
  Start();
  ASSERT_EQ(0, Run("1").exit_status);
  const nlohmann::json state = sandbox_->State();
  const nlohmann::json& record = state["crm"]["records"][1];
  const std::string serial = record["fields"]["Numero_de_serie__c"];
  Edit(record["Id"], R"({"Connecte__c":false,"Certificat_valide__c":false})");
  const int writes = Writes(sandbox_->State());
  for (const std::string batch_size : {"1", "50"}) {
    const JobRun dry = Run(batch_size, {"--dry-run"});
    ASSERT_EQ(0, dry.exit_status) << dry.out << dry.err;
    int unchanged = 0;
    Lines_ updates;
    for (const std::string& line : Lines(dry.out)) {
      if (line.rfind("[INFO] dry run: unchanged '", 0) == 0) ++unchanged;
      if (line.rfind("[INFO] dry run: would", 0) == 0) updates.push_back(line);
    }
    EXPECT_EQ(5, unchanged) << dry.out;
    EXPECT_EQ((Lines_{"[INFO] dry run: would update '" + serial + "' (" +
                      record["Id"].get<std::string>() + ")"}),
              updates);
    const Lines_ lines = Lines(dry.out);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), Unchanged(5))) << dry.out;
  }
  EXPECT_EQ(writes, Writes(sandbox_->State()));
}

}  // namespace
}  // namespace kestrelsync::e2e
