#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include "core/error_text_test.hpp"

namespace kestrelsync::json {
namespace {

TEST(JsonParse, RefusesDeepDocumentsBeforeParsing) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string inside = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ("JSON nested deeper than 64 levels", testing::ErrorText(CheckDepth(deep)));
  EXPECT_EQ("", testing::ErrorText(CheckDepth(inside)));
  // Brackets inside strings do not count.
  EXPECT_EQ("", testing::ErrorText(CheckDepth("\"" + deep + "\"")));
  struct Case {
    std::string text;
    ErrorDetail detail;
    std::string want;
  } cases[] = {
      {deep, ErrorDetail::kFull, "JSON nested deeper than 64 levels"},
      {deep, ErrorDetail::kLimitOnly, "JSON nested deeper than 64 levels"},
      {R"({"a":"tok)", ErrorDetail::kFull,
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: "
       "missing closing quote; last read: '\"tok'"},
      {R"({"a":"tok)", ErrorDetail::kWithoutContent,
       "parse error at line 1, column 10: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {R"({"a":"tok)", ErrorDetail::kLimitOnly, ""},
  };
  for (const Case& c : cases) {
    const Result<nlohmann::json> parsed = Parse(c.text, c.detail);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(c.want, parsed.error()) << c.text;
  }
  const Result<nlohmann::json> parsed = Parse(R"({"a":"b","n":1})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ("b", TextMember(*parsed, "a"));
  EXPECT_EQ("", TextMember(*parsed, "n"));
  EXPECT_EQ("", TextMember(*parsed, "missing"));
}

}  // namespace
}  // namespace kestrelsync::json
