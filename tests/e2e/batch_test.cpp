// Batched CRM writes (SALESFORCE_BATCH_SIZE) of the built job against the
// sandbox: the same records, counters, lines and report as one request per
// firewall, in a few collection requests, with failures counted per record.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// Given to both sandboxes as their CRM session, so that the tests can look for this exact text in
// what the job prints.
const char* const kSession = "CanaryBatchSession";

// The counters of the report the webhook received (the dates differ by run).
std::string ReportCounters(const nlohmann::json& state) {
  EXPECT_EQ(1u, state["webhook"]["reports"].size());
  // The webhook's body is JSON kept as a string within the state, hence the second parse.
  const std::string text =
      nlohmann::json::parse(state["webhook"]["reports"][0]["body"].get<std::string>())["text"];
  // Cuts the text just before the dates; what stays can be compared between two runs.
  return text.substr(0, text.find("Date de début"));
}

// What the org holds per serial: the fields and the history of the record.
std::map<std::string, nlohmann::json> Records(const nlohmann::json& state) {
  // Keyed by serial, because a batched run creates records in another order than a single one. Two
  // states can then be compared directly.
  std::map<std::string, nlohmann::json> records;
  for (const auto& record : state["crm"]["records"]) {
    records[record["fields"].value("Numero_de_serie__c", "")] = {record["fields"],
                                                                 record["history"]};
  }
  return records;
}

// "endpoint status records" for every write request, in order.
Lines_ Writes(const nlohmann::json& state) {
  Lines_ writes;
  for (const auto& request : state["requests"]) {
    const std::string endpoint = request["endpoint"];
    // Matches on prefixes, so "crm.collection" takes in both the create and the update endpoint,
    // while logins and queries are passed over.
    if (endpoint.rfind("crm.create", 0) != 0 && endpoint.rfind("crm.update", 0) != 0 &&
        endpoint.rfind("crm.collection", 0) != 0) {
      continue;
    }
    std::string line = endpoint + " " + std::to_string(request["status"].get<int>());
    // A collection request gives "crm.collection.create 200 7"; a single write has no record count
    // and gives "crm.create 201".
    if (request.contains("records")) line += " " + std::to_string(request["records"].get<int>());
    writes.push_back(line);
  }
  return writes;
}

// Takes a copy, so the caller's lines keep the order in which they were printed.
Lines_ Sorted(Lines_ lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Holds two sandboxes started with the same arguments, so that a difference between their final
// states comes from the batch size. Start must come first in each test, since the other helpers
// read the sandboxes.
class Batch : public ::testing::Test {
 protected:
  // The same fleet and org twice: one run per firewall, one in batches.
  void Start(std::vector<std::string> args) {
    // Both processes get the same session. Calling Start again replaces the pair, which gives a
    // loop fresh counters and an empty request log.
    args.insert(args.end(), {"--crm-session", kSession});
    single_ = std::make_unique<SandboxProcess>(args);
    batched_ = std::make_unique<SandboxProcess>(args);
  }
  JobRun RunOn(const SandboxProcess& sandbox, const std::string& batch_size) {
    // The two sandboxes share one directory, so the settings are rewritten before each run to aim
    // the job at the right one.
    dir_.Write(".env", EnvFileText(sandbox.settings()));
    return RunJob(dir_.path(), {{"SALESFORCE_BATCH_SIZE", batch_size}});
  }
  static void ExpectNoSession(const JobRun& run) {
    EXPECT_EQ(std::string::npos, run.out.find(kSession));
    EXPECT_EQ(std::string::npos, run.err.find(kSession));
  }
  std::string LoginLine() const {
    // Takes the user from `single_` and serves for batched runs too, which relies on both
    // sandboxes having the same user.
    return "[crm] User " + single_->settings().at("SALESFORCE_USER") + " authenticated.";
  }

  ScratchDir dir_;
  std::unique_ptr<SandboxProcess> single_, batched_;
};

TEST_F(Batch, SameRecordsCountersAndReportInAFewRequests) {
  Start({"--fleet", "30", "--known", "12", "--orphans", "2", "--devices-only", "1",
         "--licences-only", "1"});
  const JobRun one = RunOn(*single_, "1");
  // Seven divides neither 12 updates nor 18 creations, so both kinds end on a request that is not
  // full: 7 + 5 and 7 + 7 + 4.
  const JobRun many = RunOn(*batched_, "7");
  EXPECT_EQ(0, one.exit_status);
  EXPECT_EQ(0, many.exit_status);
  EXPECT_EQ(Lines(one.out), Lines(many.out));
  const Lines_ lines = Lines(many.out);
  // The closing lines are taken from end() - 3, which needs at least three lines, so the test
  // stops here if there are fewer.
  ASSERT_GE(lines.size(), 3u);
  // One error out of 31: the 30 firewalls of the fleet are written, and the one that is only in
  // the device table fails.
  EXPECT_EQ(Closing(1, 31), Lines_(lines.end() - 3, lines.end())) << many.out;
  EXPECT_EQ(Lines(one.err), Lines(many.err));
  EXPECT_EQ(Lines_{LoginLine()}, Lines(many.err));

  const auto one_state = single_->State();
  const auto many_state = batched_->State();
  EXPECT_EQ(Records(one_state), Records(many_state));
  EXPECT_EQ(ReportCounters(one_state), ReportCounters(many_state));
  EXPECT_EQ(18, many_state["crm"]["created"]);
  EXPECT_EQ(12, many_state["crm"]["updated"]);
  // Updates first, then creations, at most seven records a request.
  EXPECT_EQ((Lines_{"crm.collection.update 200 7", "crm.collection.update 200 5",
                    "crm.collection.create 200 7", "crm.collection.create 200 7",
                    "crm.collection.create 200 4"}),
            Writes(many_state));
  const Lines_ single_writes = Writes(one_state);
  // One request for each firewall written, 12 updates and 18 creations; the firewall that fails
  // never reaches the CRM.
  EXPECT_EQ(30u, single_writes.size());
  for (const std::string& write : single_writes) {
    EXPECT_TRUE(write == "crm.create 201" || write == "crm.update 204") << write;
  }
}

TEST_F(Batch, RecordsTheCrmRefusesCountAsSinglePushesWould) {
  Start({"--fleet", "10", "--known", "4", "--refuse-writes", "1,6,8"});
  // An empty size must act like 1: the run is compared below as one request per firewall.
  const JobRun one = RunOn(*single_, "");
  const JobRun many = RunOn(*batched_, "4");
  EXPECT_EQ(0, one.exit_status);
  EXPECT_EQ(0, many.exit_status);
  // The same lines, in another order: a batched run sends the updates first.
  EXPECT_EQ(Sorted(Lines(one.out)), Sorted(Lines(many.out)));
  const auto one_state = single_->State();
  const auto many_state = batched_->State();
  Lines_ failed;
  // The numbers are positions in the fleet, the same as given to --refuse-writes; the serials are
  // read from the state.
  for (int n : {1, 6, 8}) {
    failed.push_back("[ERRO] failed pushing '" +
                     many_state["fleet"]["firewalls"][n]["serial"].get<std::string>() +
                     "' into salesforce");
  }
  Lines_ want = Sorted(failed);
  for (const std::string& line : Closing(3, 10)) want.push_back(line);
  Lines_ lines = Lines(many.out);
  // The start line, the SOAP login's warning and the end of start-up.
  lines.erase(lines.begin(), lines.begin() + 3);
  // With the three start lines gone, all but the closing three are sorted, as in `want`. Comparing
  // the full lists also catches a line that should not be there.
  std::sort(lines.begin(), lines.end() - 3);
  EXPECT_EQ(want, lines) << many.out;

  const std::string rule =
      "FIELD_CUSTOM_VALIDATION_EXCEPTION: Ce pare-feu est exclu de la synchronisation (règle de "
      "validation Pare_feu_exclu) [Numero_de_serie__c]";
  const Lines_ err = Lines(many.err);
  // The login line and one line for each of the three refused records.
  ASSERT_EQ(4u, err.size()) << many.err;
  EXPECT_EQ(LoginLine(), err[0]);
  for (size_t i = 1; i < err.size(); ++i) {
    EXPECT_EQ(0u, err[i].rfind("[crm] record ", 0)) << err[i];
    EXPECT_NE(std::string::npos, err[i].find(" unsuccessful, " + rule)) << err[i];
  }
  // One request per firewall: the CRM's refusal, told as for any refused write.
  EXPECT_EQ(1 + 3 * 3, static_cast<int>(Lines(one.err).size())) << one.err;

  EXPECT_EQ(Records(one_state), Records(many_state));
  EXPECT_EQ(ReportCounters(one_state), ReportCounters(many_state));
  // Searching backwards from position 0 tests a prefix. Of 4 known firewalls one is refused, which
  // leaves 3 updates; of 6 new ones two are refused, which leaves 4 creations.
  EXPECT_EQ(0u, ReportCounters(many_state)
                    .rfind("Objets externes : <b>10</b></br>Objets ajoutés "
                           "dans Salesforce : <b>4</b></br>Objets mis à jour "
                           "dans Salesforce : <b>3</b></br>Objets en erreur "
                           "non synchronisés : <b>3</b>",
                           0));
  // The requests still answer 200: a refusal is told per record inside the answer, so the status
  // alone does not show it.
  EXPECT_EQ((Lines_{"crm.collection.update 200 4", "crm.collection.create 200 4",
                    "crm.collection.create 200 2"}),
            Writes(many_state));
  ExpectNoSession(one);
  ExpectNoSession(many);
}

TEST_F(Batch, ARequestFailingAsAWholeFailsEachOfItsRecordsAndTheRunGoesOn) {
  // "@2" picks the second creation request, so its 4 records fail while the 4 before and the 2
  // after are written. The malformed answer has status 200 but cannot be read, so both of its
  // updates count as errors.
  struct Case {
    std::string fault;
    int errors;
    Lines_ writes;
    Lines_ client_lines;  // after the login line
  } cases[] = {
      {"crm.collection.create@2:status=500",
       4,
       {"crm.collection.update 200 2", "crm.collection.create 200 4", "crm.collection.create 500 4",
        "crm.collection.create 200 2"},
       {"[crm] request failed, 500",
        "[crm] Failed resp.body:  [{\"message\":\"An unexpected error occurred. Please include "
        "this ErrorId if you contact support: 1234567890-12345\",\"errorCode\":\"UNKNOWN_"
        "EXCEPTION\"}]",
        "[crm] failed to process http request, [crm] Error. http code: 500 Error Message:  An "
        "unexpected error occurred. Please include this ErrorId if you contact support: "
        "1234567890-12345 Error Code: UNKNOWN_EXCEPTION"}},
      {"crm.collection.update:malformed",
       2,
       {"crm.collection.update 200 2", "crm.collection.create 200 4", "crm.collection.create 200 4",
        "crm.collection.create 200 2"},
       {"[crm] failed to process response data, collection answer is not JSON",
        "[crm] failed to parse response, collection answer is not JSON"}},
  };
  for (const Case& c : cases) {
    // Starts anew for each case, because the writes and counters checked below must come from this
    // run alone.
    Start({"--fleet", "12", "--known", "2", "--fault", c.fault});
    const JobRun run = RunOn(*batched_, "4");
    EXPECT_EQ(0, run.exit_status) << c.fault;
    const Lines_ lines = Lines(run.out);
    // Three start lines, one line for each failed record and three closing lines; the indexes
    // below rely on this count.
    ASSERT_EQ(3u + c.errors + 3, lines.size()) << c.fault << "\n" << run.out;
    for (int i = 0; i < c.errors; ++i) {
      EXPECT_EQ(0u, lines[3 + i].rfind("[ERRO] failed pushing '", 0)) << lines[3 + i];
    }
    EXPECT_EQ(Closing(c.errors, 12), Lines_(lines.end() - 3, lines.end())) << c.fault;
    Lines_ want = {LoginLine()};
    want.insert(want.end(), c.client_lines.begin(), c.client_lines.end());
    EXPECT_EQ(want, Lines(run.err)) << c.fault;
    const auto state = batched_->State();
    EXPECT_EQ(c.writes, Writes(state)) << c.fault;
    // The org itself must agree with the job's count: 8 records written in the first case, 10 in
    // the second.
    EXPECT_EQ(12 - c.errors,
              state["crm"]["created"].get<int>() + state["crm"]["updated"].get<int>())
        << c.fault;
    ExpectNoSession(run);
  }
}

TEST_F(Batch, AnyOtherSizeEndsTheRunAtStart) {
  Start({"--fleet", "2", "--known", "1"});
  // "0" and "201" lie just outside the range; the signed, padded and fractional forms show that
  // the text must be plain digits.
  for (const char* value : {"0", "201", "abc", "-5", "+5", " 5", "1.5"}) {
    const JobRun run = RunOn(*single_, value);
    EXPECT_EQ(1, run.exit_status) << value;
    EXPECT_EQ(Lines_({kStart, std::string("[FTAL] invalid SALESFORCE_BATCH_SIZE '") + value +
                                  "': expected a whole number from 1 to 200 (unset: 1, one "
                                  "request per firewall)"}),
              Lines(run.out))
        << value;
  }
  // The log spans the runs of the whole loop: an invalid size stops the job before its first
  // request to the sandbox.
  EXPECT_EQ(Lines_{}, RequestLines(single_->State()));
}

}  // namespace
}  // namespace kestrelsync::e2e
