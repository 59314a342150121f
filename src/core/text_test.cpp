/*
 * Checks the text helpers against literal expected strings: lowering case, replacing in place,
 * substituting by table, spotting control bytes and listing names. Where the cases sit in a table
 * or list, the loop prints the input along with a failure.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelsync::text {
namespace {

TEST(ToLower, AsciiLettersOnly) {
  EXPECT_EQ("https://host.example:443/ÉtÉ", ToLower("HTTPS://Host.EXAMPLE:443/ÉTÉ"));
  EXPECT_EQ("", ToLower(""));
}

TEST(ReplaceAll, EveryOccurrenceNeverInsideAReplacement) {
  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* want;
  } cases[] = {
      {"s3cr3t and s3cr3t", "s3cr3t", "***", "*** and ***"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"},
  };
  for (const Case& c : cases) {
    // ReplaceAll edits its argument, so each case works on a copy. Replacements are not scanned
    // again: three "a" turned into "aa" end as six letters, not an endless growth.
    std::string text = c.text;
    ReplaceAll(text, c.what, c.with);
    EXPECT_EQ(c.want, text) << c.text << " / " << c.what;
  }
}

TEST(Substitute, ReplacesTheNamedBytesAndKeepsEveryOther) {
  using namespace std::string_view_literals;
  constexpr Substitutions kTable = {{'<', "&lt;"}, {'\n', "</br>"}, {'\xff', "?"}};
  struct Case {
    // Views rather than C strings, so that the case with a leading NUL keeps all three of its
    // bytes.
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"plain é text", "plain é text"},
      {"<", "&lt;"},
      {"<<a\n", "&lt;&lt;a</br>"},
      {"a<b\nc", "a&lt;b</br>c"},
      {"\0<\xff"sv, "\0&lt;?"sv},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Substitute(c.text, kTable)) << c.text;
}

TEST(HasControlCharacter, BytesBelowBlankAndDelete) {
  for (const char* text : {"a\rb", "a\nb", "\t", "x\x7f", "\x01"}) {
    EXPECT_TRUE(HasControlCharacter(text)) << text;
  }
  // Bytes from 0x80 up are negative where char is signed; a signed comparison with the blank would
  // report them.
  for (const char* text : {"", "00D!AQ0AQ token", "é\x80\xff"}) {
    EXPECT_FALSE(HasControlCharacter(text)) << text;
  }
}

TEST(FirstOfMany, NamesTheFirstAndCountsTheRest) {
  const std::vector<std::string> two = {"'A' (Id1)", "'B' (Id2)"};
  // The last argument is the full count, not the list's size: 25 with two names given leaves "23
  // more".
  EXPECT_EQ("2 things: 'A' (Id1), 'B' (Id2)", FirstOfMany("2 things: ", two, 2));
  EXPECT_EQ("25 things: 'A' (Id1), 'B' (Id2), ... and 23 more",
            FirstOfMany("25 things: ", two, 25));
  EXPECT_EQ("none: ", FirstOfMany("none: ", {}, 0));
}

}  // namespace
}  // namespace kestrelsync::text
