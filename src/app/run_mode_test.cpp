#include "app/run_mode.hpp"

#include "app/deadline.hpp"

#include <gtest/gtest.h>

namespace kestrelsync::app {
namespace {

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
  for (const Case& c : cases) EXPECT_EQ(c.want, ParseDryRun(c.text)) << "'" << c.text << "'";
  EXPECT_EQ("invalid KESTRELSYNC_DRY_RUN 'yes': expected 1 or true (unset or empty: a real run)",
            InvalidDryRunMessage("yes"));
}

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
  for (const Case& c : cases) EXPECT_EQ(c.want, ParseBatchSize(c.text)) << "'" << c.text << "'";
  EXPECT_EQ(
      "invalid SALESFORCE_BATCH_SIZE '500': expected a whole number from 1 to 200 (unset: 1, one "
      "request per firewall)",
      InvalidBatchSizeMessage("500"));
}

}  // namespace
}  // namespace kestrelsync::app

namespace kestrelsync::app {
namespace {

TEST(ParseTimeoutSeconds, WholeSecondsFromOneToADay) {
  EXPECT_EQ(std::optional<long>(7200), ParseTimeoutSeconds(""));
  EXPECT_EQ(std::optional<long>(1), ParseTimeoutSeconds("1"));
  EXPECT_EQ(std::optional<long>(86400), ParseTimeoutSeconds("86400"));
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
