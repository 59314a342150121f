// A dry run of the built job against the sandbox: it writes nothing, posts no
// report, and tells exactly what the real run that follows then does. Records
// whose firewall the management server no longer lists are named, never
// changed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

const std::string kDryRun = "[INFO] dry run: nothing will be written to the CRM";
const std::string kNotPosted = "[INFO] dry run: report not posted";
const std::string kMismatch =
    "[ERRO] Pushing to salesforce aborted, trying to associate wrong serial asset summary and "
    "license usage";

// Adds up single and collection requests, so that zero means no write in either mode.
int Writes(const nlohmann::json& state) {
  return Requests(state, "crm.create") + Requests(state, "crm.update") +
         Requests(state, "crm.collection.create") + Requests(state, "crm.collection.update");
}

// The warning for the records of the org that the fleet lacks, as the index
// holds them: one entry per serial, where it first came in the org's order,
// with the Id of the last record under it.
std::string StaleWarning(const nlohmann::json& state) {
  std::set<std::string> fleet;
  for (const auto& fw : state["fleet"]["firewalls"]) {
    // A firewall known only from its licence does not count as listed, so a record under its
    // serial would be stale.
    if (fw["in_devices"] == true) fleet.insert(fw["serial"].get<std::string>());
  }
  std::vector<std::string> order;
  std::map<std::string, std::string> ids;
  for (const auto& record : state["crm"]["records"]) {
    // A record without a serial is filed under the empty one.
    const std::string serial =
        record["fields"].value("Numero_de_serie__c", nlohmann::json("")).get<std::string>();
    if (fleet.count(serial) != 0) continue;
    // The place is fixed by the first record of a serial, while the Id below is overwritten by
    // each later one. Records a1 and a4 under S9 give S9 (a4), at the place of a1.
    if (ids.count(serial) == 0) order.push_back(serial);
    ids[serial] = record["Id"];
  }
  // Counts serials and not records: two records without a serial make one entry.
  std::string line = "[WARN] " + std::to_string(order.size()) +
                     (order.size() == 1 ? " CRM record has" : " CRM records have") +
                     " no firewall on the management server: ";
  // The limit of 20 is written out here and below, so a change to the number the job shows must be
  // made here too.
  for (size_t i = 0; i < order.size() && i < 20; ++i) {
    line += (i > 0 ? ", '" : "'") + order[i] + "' (" + ids[order[i]] + ")";
  }
  if (order.size() > 20) line += ", ... and " + std::to_string(order.size() - 20) + " more";
  return line;
}

// What a dry run said it would write: serial -> (Id or "" for a creation, body).
struct Intended {
  // An empty Id marks a creation. A second announcement for the same serial would replace the
  // first, so the tests also check the number of entries.
  std::map<std::string, std::pair<std::string, std::string>> writes;
  Lines_ other;  // every line that is not a would-line or its body
};

// Sorts the output of a dry run into announced writes and the rest. A would-line is expected to be
// followed by its body on a debug line, and the two are taken together.
Intended ReadDryRun(const Lines_& lines) {
  static const std::regex kCreate(R"(\[INFO\] dry run: would create '([^']*)')");
  static const std::regex kUpdate(R"(\[INFO\] dry run: would update '([^']*)' \(([^)]*)\))");
  Intended intended;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    // The whole line must match, so a would-line with extra text lands in `other` and shows up
    // there as a difference.
    const bool create = std::regex_match(lines[i], m, kCreate);
    if (!create && !std::regex_match(lines[i], m, kUpdate)) {
      intended.other.push_back(lines[i]);
      continue;
    }
    // Moves `i` onto the body line, so that the loop does not meet it again as an ordinary line; 7
    // is the length of "[DBUG] ". A missing body gets a marker that equals no real body.
    std::string body = i + 1 < lines.size() && lines[i + 1].rfind("[DBUG] ", 0) == 0
                           ? lines[++i].substr(7)
                           : "<no body line>";
    // The match refers to the text inside `lines` and not to a copy, so it still holds after `i`
    // has moved on.
    intended.writes[m[1]] = {create ? "" : m[2].str(), body};
  }
  return intended;
}

// Keeps one sandbox and one directory for a whole test, so that a later run finds the org as the
// earlier one left it.
class DryRun : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    sandbox_ = std::make_unique<SandboxProcess>(args);
    // Written once: the runs of a test differ only by the environment given to Run.
    dir_.Write(".env", EnvFileText(sandbox_->settings()));
  }
  JobRun Run(const Env& env = {}) { return RunJob(dir_.path(), env); }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(DryRun, TellsExactlyWhatTheRealRunThenDoes) {
  // Nine firewalls can be written, 4 updates and 5 creations. The one found only among the devices
  // fails, which makes 10 with 1 error. Two orphans and a record without a serial give the 3 stale
  // entries.
  Start({"--fleet", "9", "--known", "4", "--devices-only", "1", "--licences-only", "1", "--orphans",
         "2", "--orphans-without-serial", "1"});
  // The dry run has to come first: the real one changes the org, and its creations would then be
  // announced as updates.
  const JobRun dry = Run({{"KESTRELSYNC_DRY_RUN", "1"}});
  EXPECT_EQ(0, dry.exit_status);
  auto state = sandbox_->State();
  EXPECT_EQ(0, Writes(state));
  EXPECT_EQ(0u, state["webhook"]["reports"].size());
  // A history that still holds just "seeded" shows that the record was not touched since the
  // sandbox set it up.
  for (const auto& record : state["crm"]["records"]) {
    EXPECT_EQ(nlohmann::json{"seeded"}, record["history"]) << record["Id"];
  }
  // Looks up the serial that is in the device table but has no licence, the one whose push must
  // fail.
  const std::string lonely = [&] {
    for (const auto& fw : state["fleet"]["firewalls"]) {
      if (fw["in_devices"] == true && fw["in_licences"] == false) return fw["serial"];
    }
    return nlohmann::json("");
  }();
  // Computed before the real run and expected again after it: the records that run creates belong
  // to the fleet, so they add no stale entry.
  const std::string warning = StaleWarning(state);
  EXPECT_EQ(0u, warning.rfind("[WARN] 3 CRM records have no firewall", 0)) << warning;

  const Intended intended = ReadDryRun(Lines(dry.out));
  // Besides the announced writes, the dry run adds two lines to those of the real run, `kDryRun`
  // and `kNotPosted`.
  EXPECT_EQ(Lines_({kStart, kDryRun, kSoapWarning, kInitDone, kMismatch,
                    "[ERRO] failed pushing '" + lonely + "' into salesforce", warning, kNotPosted,
                    Closing(1, 10)[0], Closing(1, 10)[1], Closing(1, 10)[2]}),
            intended.other)
      << dry.out;
  // Nine and not ten: the push that fails is not announced as a write.
  ASSERT_EQ(9u, intended.writes.size()) << dry.out;
  EXPECT_EQ(Lines_{"[crm] User " + sandbox_->settings().at("SALESFORCE_USER") + " authenticated."},
            Lines(dry.err));

  const JobRun real = Run();
  EXPECT_EQ(0, real.exit_status);
  const Lines_ real_lines = Lines(real.out);
  EXPECT_EQ(Lines_({kStart, kSoapWarning, kInitDone, kMismatch,
                    "[ERRO] failed pushing '" + lonely + "' into salesforce", warning,
                    Closing(1, 10)[0], Closing(1, 10)[1], Closing(1, 10)[2]}),
            real_lines);

  // Every write the real run sent is the one announced, body byte for byte.
  state = sandbox_->State();
  // Built in the same shape as the announced writes, so that one comparison covers serials, Ids
  // and bodies. The log also holds the dry run's requests, but no write among them, as checked
  // above.
  std::map<std::string, std::pair<std::string, std::string>> sent;
  for (const auto& request : state["requests"]) {
    const std::string endpoint = request["endpoint"];
    if (endpoint != "crm.create" && endpoint != "crm.update") continue;
    const std::string body = request["body"];
    const std::string path = request["path"];
    const std::string serial = nlohmann::json::parse(body)["Numero_de_serie__c"];
    // For an update the Id is the last segment of the path; a creation has none yet and gets an
    // empty text.
    sent[serial] = {endpoint == "crm.update" ? path.substr(path.rfind('/') + 1) : "", body};
  }
  EXPECT_EQ(intended.writes, sent);
  int creations = 0;
  // Adds one for each empty Id, that is for each creation.
  for (const auto& [serial, write] : intended.writes) creations += write.first.empty();
  EXPECT_EQ(5, creations);
  EXPECT_EQ(5, state["crm"]["created"]);
  EXPECT_EQ(4, state["crm"]["updated"]);
  // One report after two runs: the real run posted it.
  ASSERT_EQ(1u, state["webhook"]["reports"].size());
  EXPECT_NE(std::string::npos,
            ReportText(state["webhook"]["reports"][0]).find(Counters(10, 5, 4, 1)));
}

TEST_F(DryRun, InBatchesTellsTheSameAndSendsNothing) {
  Start({"--fleet", "7", "--known", "3", "--orphans", "1"});
  const JobRun single = Run({{"KESTRELSYNC_DRY_RUN", "true"}});
  // Both dry runs use the same sandbox, which works because the first one leaves the org
  // unchanged.
  const JobRun batched = Run({{"KESTRELSYNC_DRY_RUN", "true"}, {"SALESFORCE_BATCH_SIZE", "5"}});
  EXPECT_EQ(0, single.exit_status);
  EXPECT_EQ(0, batched.exit_status);
  const auto state = sandbox_->State();
  EXPECT_EQ(0, Writes(state));
  EXPECT_EQ(0u, state["webhook"]["reports"].size());

  // The same lines, but for the bodies: a batched run sends each record
  // within a collection request, with its type, and its Id for an update.
  const Intended one = ReadDryRun(Lines(single.out));
  const Intended many = ReadDryRun(Lines(batched.out));
  EXPECT_EQ(one.other, many.other);
  EXPECT_EQ(Closing(0, 7), Lines_(one.other.end() - 3, one.other.end()));
  // The orphan is record 3, after the 3 known ones. Its warning is fifth from the end, before the
  // line on the report and the three closing lines.
  EXPECT_EQ("[WARN] 1 CRM record has no firewall on the management server: '" +
                state["crm"]["records"][3]["fields"]["Numero_de_serie__c"].get<std::string>() +
                "' (" + state["crm"]["records"][3]["Id"].get<std::string>() + ")",
            one.other[one.other.size() - 5]);
  ASSERT_EQ(7u, one.writes.size());
  ASSERT_EQ(7u, many.writes.size());
  for (const auto& [serial, write] : one.writes) {
    const auto& [id, element] = many.writes.at(serial);
    EXPECT_EQ(write.first, id) << serial;
    // Rebuilds the batched element from the single body by adding the type and, for an update, the
    // Id. Comparing parsed JSON leaves the order of the keys aside.
    nlohmann::json want = nlohmann::json::parse(write.second);
    want["attributes"] = {{"type", "PaloAlto_Firewall__c"}};
    if (!id.empty()) want["id"] = id;
    EXPECT_EQ(want, nlohmann::json::parse(element)) << serial;
  }
}

TEST_F(DryRun, NamesTheFirstTwentyRecordsWithoutAFirewallAndTouchesNone) {
  // The 26 records without a firewall make 25 entries, because the two without a serial share one;
  // 20 are named and 5 counted.
  Start({"--fleet", "3", "--known", "2", "--orphans", "24", "--orphans-without-serial", "2"});
  // A real run, whose level hides the information lines, so that two warnings are its whole
  // output.
  const JobRun run = Run({{"LOG_LEVEL", "warn"}});
  EXPECT_EQ(0, run.exit_status);
  const auto state = sandbox_->State();
  const std::string warning = StaleWarning(state);
  EXPECT_EQ(0u, warning.rfind("[WARN] 25 CRM records have no firewall", 0)) << warning;
  EXPECT_EQ(", ... and 5 more", warning.substr(warning.size() - 16)) << warning;
  EXPECT_EQ((Lines_{kSoapWarning, warning}), Lines(run.out));
  // Two updates and one creation, the fleet alone.
  EXPECT_EQ(3, Writes(state));
  for (const auto& record : state["crm"]["records"]) {
    const std::string hostname = record["fields"].value("Nom_dhote__c", "");
    // The orphans are told by their host names; the known firewalls are skipped, since this run
    // does update them.
    if (hostname.rfind("fw-retired-", 0) == 0 || hostname.rfind("fw-unknown-", 0) == 0) {
      EXPECT_EQ(nlohmann::json{"seeded"}, record["history"]) << record["Id"];
    }
  }
}

TEST_F(DryRun, AnyOtherValueEndsTheRunAtStart) {
  Start({"--fleet", "2", "--known", "1"});
  // "0" and "false" are refused rather than read as a real run, and "TRUE" and " 1" show that
  // neither case nor spaces are forgiven.
  for (const char* value : {"yes", "0", "false", "TRUE", " 1"}) {
    const JobRun run = Run({{"KESTRELSYNC_DRY_RUN", value}});
    EXPECT_EQ(1, run.exit_status) << value;
    EXPECT_EQ(Lines_({kStart, std::string("[FTAL] invalid KESTRELSYNC_DRY_RUN '") + value +
                                  "': expected 1 or true (unset or empty: a real run)"}),
              Lines(run.out))
        << value;
  }
  // Read after the loop, so it covers the five runs: none of them sent a request.
  EXPECT_EQ(Lines_{}, RequestLines(sandbox_->State()));
}

}  // namespace
}  // namespace kestrelsync::e2e
