/*
 * Pins the text the collector reads and the parsing that carries the last success time from one
 * file to the next. The MetricsText tests cover a full set of figures, a default one and a
 * labelled one; the LastSuccessOf test feeds single lines, good and bad. They work on strings
 * alone, so the writing and renaming of the file are not exercised here.
 */
#include "app/metrics.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrelsync::app {
namespace {

// Compares the whole text, so the order of the gauges, their help wording and the final line break
// are all fixed: a change to any of them in MetricsText has to be made here as well.
TEST(MetricsText, EveryGaugeWithHelpAndType) {
  // The fractions .5 and .25 are exact in binary, so the three decimals expected below involve no
  // rounding.
  RunMetrics m{.end_time = 1765843200.5,
               .success = true,
               .duration = 3.25,
               .seen = 25,
               .created = 15,
               .updated = 9,
               .failed = 1,
               .api_usage = ApiUsage{.used = 42, .limit = 15000},
               .expiring = 12,
               .expired = 3,
               .instance = {}};
  EXPECT_EQ(
      "# HELP kestrelsync_last_run_timestamp_seconds When the last run ended, in Unix time.\n"
      "# TYPE kestrelsync_last_run_timestamp_seconds gauge\n"
      "kestrelsync_last_run_timestamp_seconds 1765843200.500\n"
      "# HELP kestrelsync_last_run_success 1 when the last run reached its end with exit status 0, "
      "else 0.\n"
      "# TYPE kestrelsync_last_run_success gauge\n"
      "kestrelsync_last_run_success 1\n"
      "# HELP kestrelsync_last_success_timestamp_seconds When the last successful run ended, in "
      "Unix time.\n"
      "# TYPE kestrelsync_last_success_timestamp_seconds gauge\n"
      "kestrelsync_last_success_timestamp_seconds 1765843200.500\n"
      "# HELP kestrelsync_last_run_duration_seconds How long the last run took.\n"
      "# TYPE kestrelsync_last_run_duration_seconds gauge\n"
      "kestrelsync_last_run_duration_seconds 3.250\n"
      "# HELP kestrelsync_firewalls_seen Firewalls the management server listed in the last run.\n"
      "# TYPE kestrelsync_firewalls_seen gauge\n"
      "kestrelsync_firewalls_seen 25\n"
      "# HELP kestrelsync_records_created CRM records created by the last run.\n"
      "# TYPE kestrelsync_records_created gauge\n"
      "kestrelsync_records_created 15\n"
      "# HELP kestrelsync_records_updated CRM records updated by the last run.\n"
      "# TYPE kestrelsync_records_updated gauge\n"
      "kestrelsync_records_updated 9\n"
      "# HELP kestrelsync_firewalls_failed Firewalls whose record the last run could not write.\n"
      "# TYPE kestrelsync_firewalls_failed gauge\n"
      "kestrelsync_firewalls_failed 1\n"
      "# HELP kestrelsync_crm_api_requests_used CRM API requests used in the last 24 hours, as "
      "the CRM last told.\n"
      "# TYPE kestrelsync_crm_api_requests_used gauge\n"
      "kestrelsync_crm_api_requests_used 42\n"
      "# HELP kestrelsync_crm_api_requests_limit CRM API requests allowed in 24 hours, as the CRM "
      "last told.\n"
      "# TYPE kestrelsync_crm_api_requests_limit gauge\n"
      "kestrelsync_crm_api_requests_limit 15000\n"
      "# HELP kestrelsync_firewalls_expiring Firewalls whose support or a licence expires within "
      "the report's window.\n"
      "# TYPE kestrelsync_firewalls_expiring gauge\n"
      "kestrelsync_firewalls_expiring 12\n"
      "# HELP kestrelsync_firewalls_expired Firewalls whose support or a licence has expired.\n"
      "# TYPE kestrelsync_firewalls_expired gauge\n"
      "kestrelsync_firewalls_expired 3\n"
      "# HELP kestrelsync_build_info The job's version, in the label; always 1.\n"
      "# TYPE kestrelsync_build_info gauge\n"
      "kestrelsync_build_info{version=\"1.2.3\"} 1\n",
      MetricsText(m, m.end_time, "1.2.3"));
}

// A default RunMetrics has its optional figures empty and success false, which is the least a file
// can hold.
TEST(MetricsText, LeavesOutWhatIsNotKnownAndNeverIsZero) {
  const std::string text = MetricsText(RunMetrics{}, std::nullopt, "1.2.3");
  // A job that never succeeded: 0, so that an alert on the success's age fires.
  EXPECT_NE(std::string::npos, text.find("\nkestrelsync_last_success_timestamp_seconds 0.000\n"));
  // One fragment covers both API usage gauges, and "expir" below covers both expiry gauges, in
  // their names and their help lines alike.
  EXPECT_EQ(std::string::npos, text.find("crm_api"));
  EXPECT_EQ(std::string::npos, text.find("expir"));
  EXPECT_NE(std::string::npos, text.find("kestrelsync_last_run_success 0\n"));
}

// Checks every sample line rather than a chosen few, so a gauge added without the shared labels
// fails here.
TEST(MetricsText, AnInstanceLabelsEverySample) {
  RunMetrics m;
  m.instance = "paris";
  const std::string text = MetricsText(m, std::nullopt, "1.2.3");
  size_t samples = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++samples;
    // The closing brace is left out of the pattern because the build_info sample goes on with its
    // version label.
    EXPECT_NE(std::string::npos, line.find("{instance_name=\"paris\"")) << line;
  }
  // Eight gauges that are always written plus build_info; the optional ones are unset here. The
  // count also keeps the loop from passing on a text with no samples.
  EXPECT_EQ(9u, samples);
  EXPECT_NE(std::string::npos,
            text.find("kestrelsync_build_info{instance_name=\"paris\",version=\"1.2.3\"} 1\n"));
}

// Each rejected line breaks one rule of the parser, so a failure points to the condition that
// changed.
TEST(LastSuccessOf, ReadsOnlyItsOwnWholeLine) {
  // The value is found past an unrelated sample on the line before.
  EXPECT_EQ(12.5, LastSuccessOf("a 1\nkestrelsync_last_success_timestamp_seconds 12.500\n"));
  // No line break at the end: the last line still counts.
  EXPECT_EQ(7, LastSuccessOf("kestrelsync_last_success_timestamp_seconds 7"));
  EXPECT_EQ(std::nullopt, LastSuccessOf(""));
  // The name matches as a prefix, but "_x" follows where the space should be.
  EXPECT_EQ(std::nullopt, LastSuccessOf("kestrelsync_last_success_timestamp_seconds_x 7\n"));
  // Parses as a number, then falls to the check for a time below zero.
  EXPECT_EQ(std::nullopt, LastSuccessOf("kestrelsync_last_success_timestamp_seconds -7\n"));
  EXPECT_EQ(std::nullopt, LastSuccessOf("kestrelsync_last_success_timestamp_seconds 7x\n"));
  EXPECT_EQ(std::nullopt, LastSuccessOf("# kestrelsync_last_success_timestamp_seconds 7\n"));
  // The label block is skipped up to its brace, so a file written with an instance name carries
  // its time over too.
  EXPECT_EQ(9,
            LastSuccessOf("kestrelsync_last_success_timestamp_seconds{instance_name=\"a\"} 9\n"));
  // These fail in different ways: from_chars accepts "inf" and "NaN", which the finite check then
  // turns down, while it refuses the leading plus of "+Inf" and reports "1e999" as out of range.
  for (const char* value : {"+Inf", "inf", "NaN", "1e999"}) {
    EXPECT_EQ(std::nullopt,
              LastSuccessOf(std::string("kestrelsync_last_success_timestamp_seconds ") + value))
        << value;
  }
}

}  // namespace
}  // namespace kestrelsync::app
