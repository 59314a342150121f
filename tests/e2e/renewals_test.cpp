// TEAMS_REPORT_EXPIRING_DAYS, seen from outside: the report of either kind of
// webhook tells the firewalls whose support expires within the window, soonest
// first, and those already expired; the metrics file carries both counts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrelsync::e2e {
namespace {

// Firewall n's support expires in these many days (negative: already
// expired); every other licence, and the last firewall's support, in 500.
const std::vector<std::string> kFleet = {"--fleet", "6",          "--known",
                                         "0",       "--expiring", "29,-10,0,31,5"};

// Of the days 29, -10, 0, 31 and 5 for firewalls 0 to 4, a window of 30 takes in 0, 5 and 29, so
// the report lists firewalls 2, 4 and 0 in that order. Day 0 still counts as expiring, 31 is just
// outside, and -10 makes firewall 1 the single expired one.
TEST(Renewals, BothKindsOfReportAndTheMetricsTellThem) {
  for (const std::string kind : {"connector", "workflow"}) {
    std::vector<std::string> args = kFleet;
    args.insert(args.end(), {"--webhook-kind", kind});
    // A new sandbox for each kind means that the first report in its state is the one from this
    // run.
    SandboxProcess sandbox(args);
    ScratchDir dir;
    const std::string metrics = dir.path() + "/kestrelsync.prom";
    const JobRun run = RunJob(
        dir.path(), WithOverrides(sandbox.settings(), {{"TEAMS_REPORT_EXPIRING_DAYS", "30"},
                                                       {"KESTRELSYNC_METRICS_FILE", metrics}}));
    ASSERT_EQ(0, run.exit_status) << run.out << run.err;
    const nlohmann::json state = sandbox.State();
    const nlohmann::json& fleet = state["fleet"]["firewalls"];
    // A firewall appears in the report as "hostname (serial)". The helpers read the sandbox's own
    // fleet, so the expected text follows whatever names it generated.
    auto row = [&](int n) {
      return fleet[n]["hostname"].get<std::string>() + " (" +
             fleet[n]["serial"].get<std::string>() + ")";
    };
    // Takes the first licence of type SUP, the one whose expiry the --expiring days set. Without
    // such a licence the result is empty and the comparison below fails.
    auto day = [&](int n) {
      for (const auto& licence : fleet[n]["licences"]) {
        if (licence["type"] == "SUP") return licence["expiry_day"].get<std::string>();
      }
      return std::string();
    };
    auto what = [&](int n) {
      for (const auto& licence : fleet[n]["licences"]) {
        if (licence["type"] == "SUP") return "support " + licence["name"].get<std::string>();
      }
      return std::string();
    };
    const nlohmann::json& report = state["webhook"]["reports"][0];
    ASSERT_EQ(kind, report["kind"]);
    const nlohmann::json body = nlohmann::json::parse(report["body"].get<std::string>());
    if (kind == "connector") {
      const std::string text = body["text"];
      // ends_with pins the renewals as the last section of the text, with the list in order of
      // expiry and the expired firewalls given as a count only.
      EXPECT_TRUE(text.ends_with(
          "</br>__________</br>"
          "Pare-feux dont le support ou une licence expire sous 30 jours : <b>3</b></br>" +
          row(2) + " : " + what(2) + ", " + day(2) + "</br>" + row(4) + " : " + what(4) + ", " +
          day(4) + "</br>" + row(0) + " : " + what(0) + ", " + day(0) +
          "</br>Pare-feux dont le support ou une licence a expiré : <b>1</b>"))
          << text;
    } else {
      const nlohmann::json& card = body["attachments"][0]["content"]["body"];
      // The size is asserted first because the elements are then read by index: 2 is the heading
      // with the count, 3 the list of facts, 4 the expired count.
      ASSERT_EQ(5u, card.size()) << card;
      EXPECT_EQ("Pare-feux dont le support ou une licence expire sous 30 jours : 3",
                card[2]["text"]);
      // The same three rows as in the connector text, here as title and value pairs. Comparing
      // whole arrays checks their order and that no fourth row is present.
      const nlohmann::json want = nlohmann::json::array({
          {{"title", row(2)}, {"value", what(2) + ", " + day(2)}},
          {{"title", row(4)}, {"value", what(4) + ", " + day(4)}},
          {{"title", row(0)}, {"value", what(0) + ", " + day(0)}},
      });
      EXPECT_EQ(want, card[3]["facts"]);
      EXPECT_EQ("Pare-feux dont le support ou une licence a expiré : 1", card[4]["text"]);
    }
    const std::string prom = ReadFile(metrics);
    // The newlines on both sides make this match a complete line, so a value such as 30 would not
    // pass for 3.
    EXPECT_NE(std::string::npos, prom.find("\nkestrelsync_firewalls_expiring 3\n")) << prom;
    EXPECT_NE(std::string::npos, prom.find("\nkestrelsync_firewalls_expired 1\n")) << prom;
  }
}

// The same fleet, with firewalls that would qualify, but without the window setting: the run still
// succeeds, and both the report and the metrics file stay silent about renewals.
TEST(Renewals, UnsetTheyAreNeitherInTheReportNorInTheMetrics) {
  SandboxProcess sandbox(kFleet);
  ScratchDir dir;
  const std::string metrics = dir.path() + "/kestrelsync.prom";
  const JobRun run = RunJob(
      dir.path(), WithOverrides(sandbox.settings(), {{"KESTRELSYNC_METRICS_FILE", metrics}}));
  ASSERT_EQ(0, run.exit_status) << run.out << run.err;
  const std::string text = ReportText(sandbox.State()["webhook"]["reports"][0]);
  EXPECT_EQ(std::string::npos, text.find("Pare-feux")) << text;
  // The shortened name is a prefix of both kestrelsync_firewalls_expiring and
  // kestrelsync_firewalls_expired, so one search rules out both.
  EXPECT_EQ(std::string::npos, ReadFile(metrics).find("kestrelsync_firewalls_expir"));
}

// 0 and 366 lie just outside the accepted range; "-1", "30d" and "+5" check that a sign or a
// trailing unit is refused and not partly parsed, since "30d" and "+5" would otherwise give
// numbers within it.
TEST(Renewals, AWindowOutsideOneToAYearEndsTheStart) {
  SandboxProcess sandbox(kFleet);
  ScratchDir dir;
  for (const std::string days : {"0", "366", "-1", "30d", "+5"}) {
    const JobRun run = RunJob(
        dir.path(), WithOverrides(sandbox.settings(), {{"TEAMS_REPORT_EXPIRING_DAYS", days}}));
    EXPECT_EQ(1, run.exit_status) << days;
    EXPECT_EQ((Lines_{kNoEnvFile, kStart,
                      "[FTAL] invalid TEAMS_REPORT_EXPIRING_DAYS '" + days +
                          "': expected a whole number of days from 1 to 365 (unset: no renewals "
                          "in the report)"}),
              Lines(run.out));
  }
  // One sandbox served all five attempts, so an empty request list shows that the value is checked
  // before the first network call in each of them.
  EXPECT_EQ(Lines_{}, RequestLines(sandbox.State()));
}

}  // namespace
}  // namespace kestrelsync::e2e
