/*
 * Exercises the settings file at two levels. The ParseEnv tests pass text straight to the parser
 * and compare the resulting table or the exact error, with no file or environment involved. The
 * LoadEnvFile tests write a real file into a temporary working directory, load it, and look at
 * what reached the process environment. Because the working directory and the environment belong
 * to the whole process, the fixture has to restore both around each test, and these tests cannot
 * share a process with others running at the same time.
 */
#include "app/envfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/limits.hpp"

#include "core/error_text_test.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::app {
namespace {

using Definitions = std::map<std::string, std::string>;
using kestrelsync::testing::ErrorText;
using namespace std::string_literals;

// Two rows are easier to follow when traced. "KEY=x # it's a note" splits at the hash, and the
// second piece holds exactly one apostrophe, which counts as an opening quote, so the piece is
// kept with its hash. In "a\\b\"c\td" the first unescaping pass leaves all three pairs alone, as
// none is \n or \r, and the second drops the backslash that leads each pair, giving a\b"ctd.
TEST(ParseEnv, ReadsTheGrammar) {
  // Two bytes of "A=" and the rest in x make a line of exactly the limit. One more byte is
  // refused, even a carriage return that would be stripped later, because the length is measured
  // first. The row that ends in CR LF therefore drops the "A" to make room, which leaves an empty
  // key.
  const std::string long_line = "A=" + std::string(limits::kMaxEnvLineBytes - 2, 'x');
  struct Case {
    const char* name;
    std::string content;
    // Compared only when no error is expected, so the refused rows leave it empty.
    Definitions want;
    std::string error;
  } cases[] = {
      // Lines and line ends.
      {"empty file", "", {}, ""},
      {"last line without feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"CR LF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, ""},
      {"CR at the very end", "A=1\r\nB=2\r", {{"A", "1"}, {"B", "2"}}, ""},
      {"only one CR removed", "A=1\r\r\n", {{"A", "1\r"}}, ""},
      {"longest line", long_line + "\n", {{"A", long_line.substr(2)}}, ""},
      {"longest line with its CR", long_line.substr(1) + "\r\n", {{"", long_line.substr(2)}}, ""},
      {"line too long",
       "A=1\n" + long_line + "x\nB=2",
       {},
       ".env: line 2 is longer than 65535 bytes"},
      {"CR counts toward the limit",
       long_line + "\r\n",
       {},
       ".env: line 1 is longer than 65535 bytes"},
      {"last line too long", long_line + "x", {}, ".env: line 1 is longer than 65535 bytes"},
      {"too long wins over a bad line",
       "BAD\n" + long_line + "x",
       {},
       ".env: line 2 is longer than 65535 bytes"},
      // Ignored lines.
      {"blank and comment lines", "   \n\t\n  # note\n#A=1\n\v\f\n", {}, ""},
      {"Unicode blanks", "\xC2\xA0\xE3\x80\x80# note\n\xE2\x80\x8A\xC2\x85\xE2\x80\xA8\n", {}, ""},
      {"empty key", "=x", {{"", "x"}}, ""},
      // Comments.
      {"comment after value", "KEY=value # note", {{"KEY", "value"}}, ""},
      {"hash in unquoted value", "KEY=a#b", {{"KEY", "a"}}, ""},
      {"hash in double quotes", "KEY=\"a#b\"", {{"KEY", "a#b"}}, ""},
      {"hash in quotes then comment", "KEY=\"a#b\" # note", {{"KEY", "a#b"}}, ""},
      {"hash in single quotes", "KEY='a#b' # note", {{"KEY", "a#b"}}, ""},
      {"comment with lone apostrophe stays",
       "KEY=x # it's a note",
       {{"KEY", "x # it's a note"}},
       ""},
      {"several comments", "KEY=a # b # c", {{"KEY", "a"}}, ""},
      {"hash in key", "KEY#X=1", {}, "Can't separate key from value"},
      // Key and value split.
      {"neither = nor :", "A=1\nFOO\nB=2", {}, "Can't separate key from value"},
      {"colon form", "LOG_LEVEL: warn", {{"LOG_LEVEL", "warn"}}, ""},
      {"URL keeps its colons",
       "TEAMS_URL=https://h.example:8443/x?a=b",
       {{"TEAMS_URL", "https://h.example:8443/x?a=b"}},
       ""},
      {"colon before equals", "A:B=C", {{"A", "B=C"}}, ""},
      {"colons only", "A:b:c", {{"A", "b:c"}}, ""},
      // Keys.
      {"export", "export LOG_LEVEL=info", {{"LOG_LEVEL", "info"}}, ""},
      {"export with blanks", " \texport\t FOO \t=1", {{"FOO", "1"}}, ""},
      {"export glued", "exportX=1", {{"exportX", "1"}}, ""},
      {"export alone", "export=1", {{"export", "1"}}, ""},
      {"export and a blank", "export =1", {{"", "1"}}, ""},
      {"inner blanks kept", "export FOO BAR=1", {{"FOO BAR", "1"}}, ""},
      {"case kept", "key=1", {{"key", "1"}}, ""},
      {"vertical tab not trimmed", "\vA=1", {{"\vA", "1"}}, ""},
      {"Unicode blank not trimmed",
       "\xC2\xA0"
       "A=1",
       {{"\xC2\xA0"
         "A",
         "1"}},
       ""},
      // Values.
      {"spaces trimmed, tabs kept", "A=  \tx\t  ", {{"A", "\tx\t"}}, ""},
      {"single quotes", "KEY = 'a b'", {{"KEY", "a b"}}, ""},
      {"empty quotes", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}, ""},
      {"lone double quote", "A=\"", {{"A", "\""}}, ""},
      {"lone dollar", "A=$", {{"A", "$"}}, ""},
      {"quotes not enclosing", "A=\"a\"b\nB='a", {{"A", "\"a\"b"}, {"B", "'a"}}, ""},
      {"mixed quotes", "A='a\"", {{"A", "'a\""}}, ""},
      {"UTF-8 passes through",
       "NAME=Zo\xC3\xAB \xE2\x98\x83",
       {{"NAME", "Zo\xC3\xAB \xE2\x98\x83"}},
       ""},
      {"NUL kept by the parser", "A=x\0y"s, {{"A", "x\0y"s}}, ""},
      // Escapes.
      {"newline in double quotes", R"(KEY="one\ntwo")", {{"KEY", "one\ntwo"}}, ""},
      {"newline in single quotes", R"(KEY='one\ntwo')", {{"KEY", R"(one\ntwo)"}}, ""},
      {"newline unquoted", R"(KEY=one\ntwo)", {{"KEY", R"(one\ntwo)"}}, ""},
      {"carriage return", R"(KEY="x\r")", {{"KEY", "x\r"}}, ""},
      {"second pass", R"(KEY="a\\b\"c\td")", {{"KEY", R"(a\b"ctd)"}}, ""},
      {"pairs do not overlap", R"(KEY="\\n")", {{"KEY", R"(\n)"}}, ""},
      {"escaped backslash before newline", R"(KEY="\\\n")", {{"KEY", "\\\n"}}, ""},
      {"trailing backslash", R"(KEY="a\")", {{"KEY", R"(a\)"}}, ""},
      // References.
      {"braced", "A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}, ""},
      {"longest name", "A=1\nB=$A2", {{"A", "1"}, {"B", ""}}, ""},
      {"never the environment", "B=$HOME/bin", {{"B", "/bin"}}, ""},
      {"escaped dollar",
       R"(A=1
B=\$A)",
       {{"A", "1"}, {"B", "$A"}},
       ""},
      {"escaped dollar in double quotes",
       R"(A=1
B="\$A \${A}")",
       {{"A", "1"}, {"B", "$A ${A}"}},
       ""},
      {"single quotes literal", "A=1\nB='$A'", {{"A", "1"}, {"B", "$A"}}, ""},
      {"lower case is no name", "a=1\nB=$a", {{"a", "1"}, {"B", "$a"}}, ""},
      {"dollar without name", "B=cost $ 5", {{"B", "cost $ 5"}}, ""},
      {"in double quotes", "A=1\nB=\"${A} x\"", {{"A", "1"}, {"B", "1 x"}}, ""},
      {"braces independent", "A=1\nB=${A|$A}|${}|${", {{"A", "1"}, {"B", "1|1|${}|${"}}, ""},
      {"parenthesis", "A=1\nB=$(A)|$({A})|$(|$(a)", {{"A", "1"}, {"B", "1)|1)|$(|$(a)"}}, ""},
      {"backslash not before dollar",
       R"(A=1
B=\\$A\x)",
       {{"A", "1"}, {"B", R"(\$A\x)"}},
       ""},
      {"self reference", "A=$A", {{"A", ""}}, ""},
      {"later replaces earlier", "A=1\nB=$A\nA=2\nC=$A", {{"A", "2"}, {"B", "1"}, {"C", "2"}}, ""},
      {"grows itself", "A=1\nA=${A}2", {{"A", "12"}}, ""},
  };
  for (const Case& c : cases) {
    Definitions got;
    // An empty expected error stands for success, so this one comparison covers both outcomes.
    EXPECT_EQ(c.error, ErrorText(ParseEnv(c.content, got))) << c.name;
    // After a failure the table may still hold the lines parsed before the fault: "A=1", then
    // "FOO", leaves A in it. Its content is no part of the contract then.
    if (c.error.empty()) {
      EXPECT_EQ(c.want, got) << c.name;
    }
  }
}

// Found while fuzzing: each line that references the previous value twice
// doubles it, so a few hundred bytes of file would expand to gigabytes. A
// value may not grow past the longest line once its references are replaced.
TEST(ParseEnv, RefusesValuesThatReferencesGrowPastTheLineLimit) {
  std::string doubling = "A=xxxxxxxx\n", quoted = doubling;
  for (int i = 0; i < 60; ++i) {
    // Both spellings of a reference are used; the second dollar sign ends the first name, so no
    // separator is needed.
    doubling += "A=$A${A}\n";
    quoted += "A=\"$A$A\"\n";
  }
  // Half of 65535 rounds down to 32767. Two copies make 65534 and fit, while three make 98301 and
  // do not.
  const std::string half = "A=" + std::string(limits::kMaxEnvLineBytes / 2, 'x') + "\n";
  const std::string too_long = " is longer than 65535 bytes once its references are replaced";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      // 8 bytes doubled 13 times make 65536.
      {"doubling", doubling, ".env: line 14" + too_long},
      {"doubling in double quotes", quoted, ".env: line 14" + too_long},
      {"at the limit", half + "B=$A$A\n", ""},
      {"past the limit", half + "B=$A$A$A\n", ".env: line 2" + too_long},
  };
  for (const Case& c : cases) {
    Definitions definitions;
    EXPECT_EQ(c.error, ErrorText(ParseEnv(c.content, definitions))) << c.name;
  }
}

// Each test runs in a fresh working directory and removes the variables it
// may have set, so that loadEnvFile sees only what the test arranged.
class LoadEnvFile : public ::testing::Test {
 protected:
  // The loader opens ".env" by its relative name, so changing the directory decides which file it
  // finds. The names are cleared because a variable that is already present, even an empty one,
  // would keep the file's value from being applied.
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    dir_ = testkit::MakeTempDir();
    std::filesystem::current_path(dir_);
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
    // The old directory is restored before the temporary one is deleted, so that the process is
    // not left in a directory that no longer exists.
    std::filesystem::current_path(old_dir_);
    // One test leaves its file with mode 0. Where a test left no file this call fails, and the
    // result is ignored.
    chmod((dir_ + "/.env").c_str(), 0600);
    std::filesystem::remove_all(dir_);
  }
  static void WriteEnv(const std::string& content) {
    // Binary mode keeps CR and NUL bytes as given. The stream is a temporary, so the file is
    // flushed and closed when the statement ends, before the loader opens it. Earlier content is
    // replaced.
    std::ofstream(".env", std::ios::binary) << content;
  }
  static const char* Get(const char* name) { return std::getenv(name); }

  // Setup, teardown and the check that nothing was applied all walk this list. A variable used by
  // a new test has to be added here, or its value could carry over into the next one.
  static constexpr const char* kNames[] = {"KS_ENVTEST_A", "KS_ENVTEST_B", "KS_ENVTEST_C",
                                           "KS_ENVTEST_NUL"};
  std::filesystem::path old_dir_;
  std::string dir_;
};

TEST_F(LoadEnvFile, ReportsFileFailures) {
  EXPECT_EQ("open .env: no such file or directory", ErrorText(loadEnvFile()));
  std::filesystem::create_directory(".env");
  // The word changes from "open" to "read" because a directory is reported as a failed read.
  EXPECT_EQ("read .env: is a directory", ErrorText(loadEnvFile()));
  std::filesystem::remove(".env");
  // Root is not held back by permission bits, so the refusal can be observed only under another
  // user.
  if (geteuid() != 0) {
    WriteEnv("KS_ENVTEST_A=1\n");
    chmod(".env", 0);
    EXPECT_EQ("open .env: permission denied", ErrorText(loadEnvFile()));
    EXPECT_EQ(nullptr, Get("KS_ENVTEST_A"));
  }
}

// Only a regular file of a settings file's size is read: a FIFO without a
// writer never holds the start-up, a device is not read without end.
TEST_F(LoadEnvFile, ReadsOnlyARegularFileOfBoundedSize) {
  // Opening a FIFO for reading normally waits for a writer, so a blocking open would hang the test
  // here rather than fail it.
  ASSERT_EQ(0, mkfifo(".env", 0600));
  EXPECT_EQ("open .env: not a regular file", ErrorText(loadEnvFile()));
  std::filesystem::remove(".env");
  // The loader follows symbolic links, so it is the target, a character device, that gets judged
  // and refused.
  std::filesystem::create_symlink("/dev/zero", ".env");
  EXPECT_EQ("open .env: not a regular file", ErrorText(loadEnvFile()));
  std::filesystem::remove(".env");
  // Grows past 2 MiB, twice the limit, from lines that are valid on their own, so only the size
  // can be the cause of the refusal.
  std::string big;
  while (big.size() <= size_t{2} * 1024 * 1024) big += "KS_ENVTEST_A=1\n";
  WriteEnv(big);
  EXPECT_EQ("read .env: larger than 1048576 bytes, the limit", ErrorText(loadEnvFile()));
  EXPECT_EQ(nullptr, Get("KS_ENVTEST_A"));
}

TEST_F(LoadEnvFile, NeverOverridesThePresentEnvironment) {
  testkit::ScopedEnv empty("KS_ENVTEST_A", "");
  testkit::ScopedEnv set("KS_ENVTEST_B", "kept");
  // Were the references read from the environment, the third variable would come out as "kept+".
  WriteEnv("KS_ENVTEST_A=file\nKS_ENVTEST_B=file-b\nKS_ENVTEST_C=${KS_ENVTEST_B}+$KS_ENVTEST_A\n");
  EXPECT_EQ("", ErrorText(loadEnvFile()));
  EXPECT_STREQ("", Get("KS_ENVTEST_A"));
  EXPECT_STREQ("kept", Get("KS_ENVTEST_B"));
  // References read the file's own values, never the environment's.
  EXPECT_STREQ("file-b+file", Get("KS_ENVTEST_C"));
}

TEST_F(LoadEnvFile, AppliesNothingOnFailure) {
  const std::string secret = "s3cr3t-value";
  for (const std::string& content :
       {"KS_ENVTEST_A=1\nKS_ENVTEST_B " + secret + "\nKS_ENVTEST_C=3\n",
        "KS_ENVTEST_A=1\nKS_ENVTEST_B=" + secret + std::string(limits::kMaxEnvLineBytes, 'x') +
            "\n",
        "KS_ENVTEST_A=" + secret + std::string(40000, 'x') +
            "\nKS_ENVTEST_B=$KS_ENVTEST_A$KS_ENVTEST_A\n"}) {
    WriteEnv(content);
    const std::string error = ErrorText(loadEnvFile());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find(secret)) << error;
    // Variable names count as file content too, so the error may give a line number but no name.
    EXPECT_EQ(std::string::npos, error.find("KS_ENVTEST")) << error;
    // The first variable matters most here: in the first and third texts it was already in the
    // table when the fault was met.
    for (const char* name : kNames) EXPECT_EQ(nullptr, Get(name)) << name;
  }
}

TEST_F(LoadEnvFile, SkipsWhatCannotBeSetAndReadsCrLfLikeLf) {
  // The s suffix keeps the text whole past its NUL byte. The empty name and the value with a NUL
  // are passed over without an error, as setenv can take neither. The CR has to go before the
  // quotes are looked at: left in place, it would be the last character, and the quotes would stay
  // in the value.
  WriteEnv(
      "=x\r\nKS_ENVTEST_NUL=a\0b\r\nKS_ENVTEST_A=\"one\\ntwo\"\r\nKS_ENVTEST_B=$KS_ENVTEST_A\r\n"s);
  EXPECT_EQ("", ErrorText(loadEnvFile()));
  EXPECT_EQ(nullptr, Get("KS_ENVTEST_NUL"));
  EXPECT_STREQ("one\ntwo", Get("KS_ENVTEST_A"));
  // The reference yields the value already unescaped, with a real line feed in it.
  EXPECT_STREQ("one\ntwo", Get("KS_ENVTEST_B"));
}

}  // namespace
}  // namespace kestrelsync::app
