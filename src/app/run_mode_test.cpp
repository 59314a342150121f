#include "app/run_mode.hpp"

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
