/*
 * Feeds the start-up parsers for the dry run, the batch size, the stall limit and the timeout with
 * texts at and around their limits. Most tests are tables in which std::nullopt stands for a
 * refused text. For a refusal they also compare the parser's error with the message function's
 * result, and one full message is then spelled out so that a change of wording shows up.
 */
#include "app/run_mode.hpp"

#include "app/deadline.hpp"

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "core/error_text_test.hpp"

namespace kestrelsync::app {
namespace {

// Spaces and capitals count: " 1", "1 " and "TRUE" are errors and not a silent "off".
TEST(ParseDryRun, OnlyOneOrTrueSwitchItOn) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"", false},
      {"1", true},
      {"true", true},
      {"0", std::nullopt},
      {"false", std::nullopt},
      {"TRUE", std::nullopt},
      {"yes", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<bool> got = ParseDryRun(c.text);
    // The quotes in the failure output make a leading or trailing space visible.
    EXPECT_EQ(c.want, kestrelsync::testing::ValueOr(got)) << "'" << c.text << "'";
    if (!got.ok()) {
      EXPECT_EQ(InvalidDryRunMessage(c.text), got.error());
    }
  }
  EXPECT_EQ("invalid KESTRELSYNC_DRY_RUN 'yes': expected 1 or true (unset or empty: a real run)",
            InvalidDryRunMessage("yes"));
}

// Covers both ends, 1 and 200, with 0 and 201 just outside. "050" must read as decimal 50, not as
// octal, and eleven nines overflow an int.
TEST(ParseBatchSize, WholeNumbersFromOneTo200) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"", 1},
      {"1", 1},
      {"2", 2},
      {"200", 200},
      {"050", 50},
      {"0", std::nullopt},
      {"201", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<int> got = ParseBatchSize(c.text);
    EXPECT_EQ(c.want, kestrelsync::testing::ValueOr(got)) << "'" << c.text << "'";
    // The error must hold the text as given, including its spaces.
    if (!got.ok()) {
      EXPECT_EQ(InvalidBatchSizeMessage(c.text), got.error());
    }
  }
  EXPECT_EQ(
      "invalid SALESFORCE_BATCH_SIZE '500': expected a whole number from 1 to 200 (unset: 1, one "
      "request per firewall)",
      InvalidBatchSizeMessage("500"));
}

// One day is 86400 seconds, the highest value taken. The overflow case has twenty nines because
// eleven would still fit a 64-bit long.
TEST(ParseStallSeconds, WholeSecondsFromOneToADay) {
  struct Case {
    const char* text;
    std::optional<long> want;
  } cases[] = {
      {"", 600},
      {"1", 1},
      {"2", 2},
      {"86400", 86400},
      {"0600", 600},
      {"0", std::nullopt},
      {"86401", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"10s", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<long> got = ParseStallSeconds(c.text);
    EXPECT_EQ(c.want, kestrelsync::testing::ValueOr(got)) << "'" << c.text << "'";
    if (!got.ok()) {
      EXPECT_EQ(InvalidStallSecondsMessage(c.text), got.error());
    }
  }
  // The message must name the unit, since "10s" looks like a sensible value.
  EXPECT_EQ(
      "invalid KESTRELSYNC_STALL_SECONDS '10s': expected a whole number of seconds from 1 to "
      "86400 (unset: 600)",
      InvalidStallSecondsMessage("10s"));
}

}  // namespace
}  // namespace kestrelsync::app

namespace kestrelsync::app {
namespace {

// This parser returns a plain optional without an error text, so the message is checked on its own
// below.
TEST(ParseTimeoutSeconds, WholeSecondsFromOneToADay) {
  EXPECT_EQ(std::optional<long>(7200), ParseTimeoutSeconds(""));
  EXPECT_EQ(std::optional<long>(1), ParseTimeoutSeconds("1"));
  EXPECT_EQ(std::optional<long>(86400), ParseTimeoutSeconds("86400"));
  // "1e3" would be 1000 as a floating-point number, but only digits are accepted.
  for (const char* bad : {"0", "86401", "-5", "+5", " 5", "5s", "1e3", "abc"}) {
    EXPECT_EQ(std::nullopt, ParseTimeoutSeconds(bad)) << bad;
  }
  EXPECT_EQ(
      "invalid KESTRELSYNC_TIMEOUT_SECONDS 'abc': expected a whole number of seconds from 1 to "
      "86400 (unset: 7200)",
      InvalidTimeoutMessage("abc"));
}

}  // namespace
}  // namespace kestrelsync::app
