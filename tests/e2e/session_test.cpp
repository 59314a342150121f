// A CRM session that expires halfway through a run (an org's session timeout
// can be shorter than a long run): the job logs in again once and sends the
// refused request again; every record is written once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

const std::string kRenewal =
    "[WARN] the CRM session expired (HTTP status 401 INVALID_SESSION_ID): logging in again, once";

TEST(SessionExpiry, RenewedOnceThenEveryRecordWrittenOnce) {
  // A fleet of 10, 4 of them known: the index query, then 10 writes one by
  // one, or 4 collection requests of at most 3 records.
  struct Case {
    const char* name;
    const char* batch_size;
    const char* session_requests;  // the session expires after serving this many
    int written;                   // records written (the others fail)
  } cases[] = {
      {"per record, expired at the 6th write", "", "6", 10},
      {"batched, expired at the 3rd request", "3", "3", 10},
      // Renewed once only: the second expiry fails the writes that follow.
      {"per record, expired twice", "", "4", 7},
  };
  for (const Case& c : cases) {
    SandboxProcess sandbox(
        {"--fleet", "10", "--known", "4", "--session-requests", c.session_requests});
    ScratchDir dir;
    dir.Write(".env", EnvFileText(sandbox.settings()));
    const JobRun run = RunJob(dir.path(), {{"SALESFORCE_BATCH_SIZE", c.batch_size}});
    const nlohmann::json state = sandbox.State();
    EXPECT_EQ(0, run.exit_status) << c.name << run.out << run.err;
    const Lines_ out = Lines(run.out);
    EXPECT_EQ(1, std::count(out.begin(), out.end(), kRenewal)) << c.name << run.out;
    const Lines_ err = Lines(run.err);
    EXPECT_EQ(2, std::count(err.begin(), err.end(), kLogin)) << c.name << run.err;
    EXPECT_EQ(2, Requests(state, "crm.login")) << c.name;
    ASSERT_GE(out.size(), 3u) << c.name;
    EXPECT_EQ(Closing(10 - c.written, 10), Lines_(out.end() - 3, out.end())) << c.name << run.out;
    // Every firewall has at most one record, and each record was written at
    // most once: nothing is written twice by the request sent again.
    EXPECT_EQ(c.written, state["crm"]["created"].get<int>() + state["crm"]["updated"].get<int>())
        << c.name;
    EXPECT_EQ(4 + state["crm"]["created"].get<int>(), state["crm"]["records"].size()) << c.name;
    for (const auto& record : state["crm"]["records"]) {
      const auto& history = record["history"];
      EXPECT_LE(history.size(), 2u) << c.name << record.dump();
      if (history.size() == 2) {
        EXPECT_EQ("seeded", history[0]) << c.name << record.dump();
      }
    }
  }
}

}  // namespace
}  // namespace kestrelsync::e2e
