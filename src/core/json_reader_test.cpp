/*
 * Checks that the JSON reader refuses nesting past the limit, words its errors by the requested
 * detail, and otherwise gives what nlohmann's parser gives. An event reader that logs its events
 * as one string lets two readings be compared. Each text of the large table goes through
 * ReadEvents and through the parser alone, once uninterrupted and once stopped at the third event;
 * then the tree or error from Parse is compared too.
 */
#include "core/json_reader.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/error_text_test.hpp"

namespace kestrelsync::json {
namespace {

TEST(JsonParse, RefusesDeepDocumentsBeforeParsing) {
  // The limit is 64 levels, so 65 brackets are the first count refused and 64 the last accepted.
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
  // The member n holds the number 1, not a text, so it reads the same as an absent member.
  EXPECT_EQ("", TextMember(*parsed, "n"));
  EXPECT_EQ("", TextMember(*parsed, "missing"));
}

// Writes down every event it is handed; stops at the event numbered
// `stop_at`, when there is one.
class EventLog final : public EventReader {
 public:
  // With 0 the log does not stop the reading, because events_ is raised before it is compared and
  // so starts at 1.
  explicit EventLog(size_t stop_at = 0) : stop_at_(stop_at) {}
  bool null() override { return Add("null"); }
  bool boolean(bool value) override { return Add(value ? "true" : "false"); }
  // The letters i and u keep signed and unsigned events apart: the parser hands over 0 as unsigned
  // and -0 as signed, logged as u0 and i0.
  bool number_integer(number_integer_t value) override { return Add("i" + std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    return Add("u" + std::to_string(value));
  }
  bool number_float(number_float_t /*value*/, const string_t& text) override {
    return Add("f" + text);
  }
  bool string(string_t& value) override { return Add("s" + nlohmann::json(value).dump()); }
  // The parser does not know the size of an object or array when it opens and passes the largest
  // size_t, so the logs match only if ReadEvents passes the same.
  bool start_object(size_t elements) override { return Add("{" + std::to_string(elements)); }
  bool key(string_t& name) override { return Add("k" + nlohmann::json(name).dump()); }
  bool end_object() override { return Add("}"); }
  bool start_array(size_t elements) override { return Add("[" + std::to_string(elements)); }
  bool end_array() override { return Add("]"); }
  void Restart() override {
    log.clear();
    // The count goes back with the log: left at 1 after a first "[", it would make a stop_at of 3
    // fall on the second event of the new reading.
    events_ = 0;
  }
  std::string log;

 private:
  bool Add(const std::string& event) {
    log += event + ' ';
    // The event that reaches stop_at_ is already logged when false ends the reading: with 3,
    // {"a":1} logs the opening, the key and u1, but no closing brace.
    return ++events_ != stop_at_;
  }
  size_t stop_at_;
  size_t events_ = 0;
};

// What nlohmann's parser alone makes of a text: its events and whether it
// read it whole.
std::pair<bool, std::string> ParserEvents(const std::string& text, size_t stop_at) {
  EventLog log(stop_at);
  // The depth check comes first, as in ReadEvents; a text too deep leaves the log empty because
  // the parser is not run.
  const bool ok = CheckDepth(text).ok() && nlohmann::json::sax_parse(text, &log);
  return {ok, log.log};
}

// Plain text is read without nlohmann's parser; every text gives what that
// parser gives, events, trees and errors alike.
TEST(JsonParse, ReadsWhatTheParserReads) {
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  const std::string deeper = '[' + deep + ']';
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {"{}", true},
      {" [ ] ", true},
      {"\t\r\n\"x\"\n", true},
      {"0", true},
      {R"({"a" : [1, -2, 0, -0, 18446744073709551615, -9223372036854775808, true, false, null]})",
       true},
      {R"({"a":1,"a":{"b":[[],{}]},"c":"d"})", true},
      {R"(["\" \\ \/ \b \f \n \r \t", "\u00e9\u20AC\ud83d\uDE00\u0000", "\u007f"])", true},
      {"[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF \x7F\"]", true},
      {deep, true},
      // Valid, but left to the parser.
      {"1.5", false},
      {"[1e3]", false},
      {"[-0.0, 2E-2]", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"\xEF\xBB\xBF{}", false},
      // Errors.
      {deeper, false},
      {"", false},
      {"  ", false},
      {"{", false},
      {R"({"a"})", false},
      {R"({"a":1,})", false},
      {R"({a:1})", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[tru]", false},
      {"[nul]", false},
      {"[1]x", false},
      {R"({"a":1}})", false},
      {"\"abc", false},
      {"\"a\x01\"", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {"\"\xC0\x80\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\x80\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plain, IsPlain(c.text)) << c.text;
    // Texts with fewer than three events, such as {} with its two, are read whole in both rounds.
    for (size_t stop_at : {size_t{0}, size_t{3}}) {
      EventLog log(stop_at);
      const Status read = ReadEvents(c.text, log);
      const auto [ok, want] = ParserEvents(c.text, stop_at);
      EXPECT_EQ(ok, read.ok()) << c.text << " stopping at " << stop_at;
      EXPECT_EQ(want, log.log) << c.text << " stopping at " << stop_at;
    }
    const Result<nlohmann::json> parsed = Parse(c.text);
    const auto [ok, events] = ParserEvents(c.text, 0);
    ASSERT_EQ(ok, parsed.ok()) << c.text;
    if (ok) {
      // The trees are compared as text. A repeated key, like the two a members above, appears
      // twice in the events but once here, with its later value.
      EXPECT_EQ(nlohmann::json::parse(c.text).dump(), parsed->dump()) << c.text;
    } else {
      EXPECT_NE("", parsed.error()) << c.text;
      // Uses a log that does not stop, since a reader that stops the parse gets an empty error.
      EventLog any;
      EXPECT_EQ(testing::ErrorText(ReadEvents(c.text, any)), parsed.error()) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrelsync::json
