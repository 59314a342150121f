/*
 * Checks the JSON writer's output byte for byte. String escaping is tried on short texts, then on
 * texts long enough for the scan by sixteen bytes, then by reading the output back with nlohmann's
 * parser. The remaining tests write whole values, whose strings and keys go through the same
 * escaping.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrelsync::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    // A std::string can carry a NUL inside; the explicit length of 7 in that case keeps the bytes
    // after it.
    std::string text;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x08\x0b\x0c\x1f", R"("\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>x</b> & y", R"("\u003cb\u003ex\u003c/b\u003e \u0026 y")"},
      {"/ stays", R"("/ stays")"},
      {"Résumé pour la tâche",
       "\"R\xc3\xa9sum\xc3\xa9 pour la t\xc3\xa2"
       "che\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay raw
      {"\xe2\x80", "\"\xe2\x80\""},                                  // cut short: bytes as they are
      {"\xf0\x9f\x94\xa5", "\"\xf0\x9f\x94\xa5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, StringLiteral(c.text)) << c.text;
}

// Long texts are scanned by blocks: every byte, at every place of a block and
// of the last bytes, is written as it is alone.
TEST(JsonWriter, EscapesEveryByteWhereverItStands) {
  // With SSE2, 16 is one whole block, while the other sizes leave a tail for which the last
  // sixteen bytes are read again: at 17, fifteen of them were already scanned and are shifted
  // away.
  for (size_t size : {16, 17, 31, 40}) {
    for (size_t at = 0; at < size; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        // A single byte is too short for a block and goes through the byte table, so the table's
        // answer is what the block scan is held to.
        const std::string alone = StringLiteral(std::string(1, static_cast<char>(byte)));
        std::string text(size, 'a');
        text[at] = static_cast<char>(byte);
        const std::string want = "\"" + std::string(at, 'a') + alone.substr(1, alone.size() - 2) +
                                 std::string(size - at - 1, 'a') + "\"";
        ASSERT_EQ(want, StringLiteral(text)) << "byte " << byte << " at " << at << " of " << size;
      }
    }
  }
  // At 14, 15 and 30 the three bytes of U+2029 lie across a block edge (16 or 32).
  for (size_t at : {13, 14, 15, 16, 30}) {
    std::string text(40, 'a');
    text.replace(at, 3, "\xe2\x80\xa9");
    EXPECT_EQ("\"" + std::string(at, 'a') + "\\u2029" + std::string(37 - at, 'a') + "\"",
              StringLiteral(text))
        << at;
  }
}

TEST(JsonWriter, EscapedStringsReadBack) {
  const std::string text =
      std::string("<i>\"q\"\\ & \x01\n\t</i> é \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x94\xa5 ") +
      std::string(1, '\0');
  // With exceptions off, a parse failure gives a discarded value, which has to be ruled out before
  // get is called.
  auto parsed = nlohmann::json::parse(StringLiteral(text), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(text, parsed.get<std::string>());
}

TEST(JsonWriter, WritesCompactWithKeysInByteOrder) {
  Object record{
      {"b", 1},
      {"a", "x"},
      {"Z", true},
      {"_", false},
      {"a_long", int64_t{-9007199254740993}},
      {"\xc3\xa9t\xc3\xa9", nullptr},
      {"list", Array{1, "two", Null{}, Array{}, Object{}}},
      {"nested", Object{{"y", 2}, {"x", Object{{"k", "v"}}}}},
      {"raw", Raw{"{\"pre\":[1,2]}"}},
  };
  // Byte order puts Z (0x5a) before _ (0x5f) before a (0x61), and the key that starts with 0xc3
  // last.
  EXPECT_EQ(R"({"Z":true,"_":false,"a":"x","a_long":-9007199254740993,"b":1,)"
            R"("list":[1,"two",null,[],{}],"nested":{"x":{"k":"v"},"y":2},"raw":{"pre":[1,2]},)"
            "\"\xc3\xa9t\xc3\xa9\":null}",
            Write(record));
}

TEST(JsonWriter, WritesScalars) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(0), "0"},
      {Value(int64_t{INT64_MIN}), "-9223372036854775808"},
      {Value("a<b"), R"("a\u003cb")"},
      {Value(std::string_view("sv")), R"("sv")"},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Write(c.value)) << c.want;
}

TEST(JsonWriter, AppendAddsToWhatIsThere) {
  // The caller writes the braces, keys and commas itself here; both functions add to the end of
  // out and keep what it holds.
  std::string out = "{\"title\":";
  AppendString(out, "T");
  out += ",\"text\":";
  Append(out, Value("a&b"));
  out += '}';
  EXPECT_EQ(R"({"title":"T","text":"a\u0026b"})", out);
}

}  // namespace
}  // namespace kestrelsync::json
