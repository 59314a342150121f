/*
 * Checks the log's two channels by their exact bytes: level names, tags and colours, journal
 * prefixes, and the escaping and cutting of outside values. Formatting is tested directly through
 * FormatLine, FormatClientParts, WithPriority and Shown, without a descriptor. Writing is tested
 * through a pipe, through CapturedLog, or in a child process where the choice hangs on state
 * examined once per process. The process-wide logger is shared by the tests, so one that changes
 * its level must put it back.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/log_capture_test.hpp"

namespace kestrelsync::log {
namespace {

TEST(LevelFromName, MatchesWholeNamesInAnyCase) {
  // Blanks are not trimmed and a mere beginning such as "inf" does not count; both give kDisable,
  // just as an unknown word does.
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},   {"DEBUG", Level::kDebug},      {"info", Level::kInfo},
      {"Warning", Level::kWarn},  {"WARN", Level::kWarn},        {"error", Level::kError},
      {"fatal", Level::kFatal},   {"disabled", Level::kDisable}, {"disable", Level::kDisable},
      {" info", Level::kDisable}, {"info ", Level::kDisable},    {"inf", Level::kDisable},
      {"", Level::kDisable},      {"verbose", Level::kDisable},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, LevelFromName(c.name)) << '"' << c.name << '"';
}

TEST(Logger, FormatsPlainAndColouredLines) {
  // FormatLine never touches the descriptor, so -1 will do.
  Logger plain(-1, false), coloured(-1, true);
  EXPECT_EQ("[INFO] 2024/12/31 23:59 hello\n",
            plain.FormatLine(Level::kInfo, "2024/12/31 23:59", "hello"));
  // The message's own line feed and the one the logger adds together give the empty line at the
  // end.
  EXPECT_EQ("[ERRO] 2024/12/31 23:59 a\nb\n\n",
            plain.FormatLine(Level::kError, "2024/12/31 23:59", "a\nb\n"));
  struct Case {
    Level level;
    const char* want;
  } cases[] = {
      {Level::kFatal, "\x1b[41m[FTAL]\x1b[0m 2024/12/31 23:59 m\n"},
      {Level::kError, "\x1b[31m[ERRO]\x1b[0m 2024/12/31 23:59 m\n"},
      {Level::kWarn, "\x1b[35m[WARN]\x1b[0m 2024/12/31 23:59 m\n"},
      {Level::kInfo, "\x1b[36m[INFO]\x1b[0m 2024/12/31 23:59 m\n"},
      {Level::kDebug, "\x1b[33m[DBUG]\x1b[0m 2024/12/31 23:59 m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, coloured.FormatLine(c.level, "2024/12/31 23:59", "m"))
        << static_cast<int>(c.level);
  }
}

TEST(Logger, WritesOnlyWhatTheLevelAdmits) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  Logger logger(fds[1]);  // a pipe is no terminal: plain tags
  logger.SetLevel(Level::kWarn);
  logger.Write(Level::kInfo, "hidden");
  logger.Write(Level::kWarn, "shown");
  logger.SetLevel(Level::kDisable);
  logger.Write(Level::kFatal, "hidden too");
  // With the write end closed, read returns 0 instead of blocking should the logger have written
  // nothing.
  close(fds[1]);
  char buffer[256];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  const std::string out(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  // The stamp is the real time here, so only the text on either side of it is compared.
  EXPECT_TRUE(out.starts_with("[WARN] ")) << out;
  EXPECT_TRUE(out.ends_with(" shown\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("hidden"));
}

// What a test reads through the seam: the exact bytes, stamped with its own
// clock, plain tags, the level still deciding; nothing reaches the descriptors.
TEST(LogSeam, SinksAndClockGiveTheExactBytes) {
  // CapturedLog puts the sinks and the clock back but not the level, so the test saves and
  // restores that itself.
  const Level saved = Default().level();
  std::string out, err;
  {
    const kestrelsync::testing::CapturedLog log;
    Default().SetLevel(Level::kInfo);
    Info("hello");
    Debug("hidden");
    Error("a\nb\n");
    ClientLine("[crm]", {"request failed,", "400"});
    // Copied out before the block ends, because the capture and its strings go with it.
    out = log.out();
    err = log.err();
  }
  Default().SetLevel(saved);
  EXPECT_EQ("[INFO] 2024/12/31 23:59 hello\n[ERRO] 2024/12/31 23:59 a\nb\n\n", out);
  EXPECT_EQ("2024/12/31 23:59:05 [crm] request failed, 400\n", err);
  // Dropping the last line feed takes WithoutStamps through its branch for an unfinished last
  // line. "b" and the empty line carry no stamp and must come through unchanged.
  EXPECT_EQ("[INFO] hello\n[ERRO] a\nb\n\n[crm] request failed, 400",
            kestrelsync::testing::WithoutStamps(out + err.substr(0, err.size() - 1)));
}

// systemd names the journal's stream in $JOURNAL_STREAM as "DEVICE:INODE".
TEST(JournalStream, MatchesOnlyTheNamedDescriptor) {
  // A pipe gives a descriptor whose device and inode fstat can tell, so the matching text can be
  // built here without systemd.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  struct stat info {};
  ASSERT_EQ(0, fstat(fds[1], &info));
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  const std::string other_inode = std::to_string(info.st_ino + 1);
  // Only the exact pair matches. The others have a wrong inode, trailing text, a second colon, an
  // empty half, no colon at all, or a minus sign, which an unsigned number does not accept.
  struct Case {
    std::string stream;
    bool want;
  } cases[] = {
      {device + ":" + inode, true},
      {device + ":" + other_inode, false},
      {device + ":" + inode + "x", false},
      {device + ":" + inode + ":0", false},
      {":" + inode, false},
      {device + ":", false},
      {device + inode, false},
      {"-1:" + inode, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, IsJournalStream(fds[1], c.stream.c_str())) << c.stream;
  }
  EXPECT_FALSE(IsJournalStream(fds[1], nullptr));
  close(fds[0]);
  close(fds[1]);
  // The text is the one that matched above, so only the failing fstat can make this false.
  EXPECT_FALSE(IsJournalStream(fds[1], (device + ":" + inode).c_str())) << "closed descriptor";
}

TEST(JournalStream, EachLineStartsWithItsPriority) {
  struct Case {
    Level level;
    const char* want;
  } cases[] = {
      {Level::kFatal, "<2>[FTAL] 2024/12/31 23:59 m\n"},
      {Level::kError, "<3>[ERRO] 2024/12/31 23:59 a\n<3>b\n<3>\n"},
      {Level::kWarn, "<4>[WARN] 2024/12/31 23:59 m\n"},
      {Level::kInfo, "<6>[INFO] 2024/12/31 23:59 m\n"},
      {Level::kDebug, "<7>[DBUG] 2024/12/31 23:59 m\n"},
  };
  Logger journal(-1, false, true);
  for (const auto& c : cases) {
    // The error case carries line feeds to show that continuation lines and the empty last line
    // each get a prefix of their own: three lines, three times "<3>".
    const char* message = c.level == Level::kError ? "a\nb\n" : "m";
    EXPECT_EQ(c.want, journal.FormatLine(c.level, "2024/12/31 23:59", message))
        << static_cast<int>(c.level);
  }
  EXPECT_EQ("<5>2024/12/31 23:59:05 [crm] x\n",
            WithPriority(kClientLinePriority, "2024/12/31 23:59:05 [crm] x\n"));
  // No line, no prefix.
  EXPECT_EQ("", WithPriority(3, ""));
}

// In a fresh process (the process-wide logger looks at $JOURNAL_STREAM when
// it is made): both channels on one descriptor, the variable naming it or not.
void WriteBothChannels(bool named) {
  // Death tests compare what the child writes to standard error, so standard output is pointed
  // there as well. Both channels then share one device and inode, and a single $JOURNAL_STREAM
  // value can name them both.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  struct stat info {};
  fstat(STDOUT_FILENO, &info);
  // Adding 1 to the inode gives a well-formed text that names some other stream.
  const std::string stream =
      std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + (named ? 0 : 1));
  // Must come before Error and ClientLine: the first creates the default logger and the second
  // caches StderrIsJournal, and neither looks at the variable again.
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  SetClock([] {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 5;
    return tm;
  });
  Error("failed");
  ClientLine("[crm]", {"request failed,", "400"});
  // Ends the child with the status the test expects, skipping exit handlers and static
  // destructors. No output is lost, as WriteAll calls write directly and buffers nothing.
  std::_Exit(0);
}

TEST(JournalStreamDeathTest, TheProcessLoggersFollowTheEnvironment) {
  // The threadsafe style starts the test program anew for each death test instead of only forking,
  // so the statics that remember the journal check are not inherited from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteBothChannels(true), ::testing::ExitedWithCode(0),
              "^<3>\\[ERRO\\] 2024/12/31 23:59 failed\n"
              "<5>2024/12/31 23:59:05 \\[crm\\] request failed, 400\n$");
  // With another inode in the variable the same two lines must appear without a prefix.
  EXPECT_EXIT(WriteBothChannels(false), ::testing::ExitedWithCode(0),
              "^\\[ERRO\\] 2024/12/31 23:59 failed\n"
              "2024/12/31 23:59:05 \\[crm\\] request failed, 400\n$");
}

TEST(ClientLine, JoinsPartsWithSingleSpaces) {
  // The first part ends with a blank of its own, which is kept beside the joining one, hence two.
  EXPECT_EQ("[crm] Failed resp.body:  oops\n",
            FormatClientParts("[crm]", {"Failed resp.body: ", "oops"}));
  EXPECT_EQ("[crm] failed to process http request, [] , boom\n",
            FormatClientParts("[crm]", {"failed to process http request,", "[]", ",", "boom"}));
}

}  // namespace
}  // namespace kestrelsync::log

namespace kestrelsync::log {
namespace {

TEST(Shown, EscapesControlCharactersAndCutsLongValues) {
  EXPECT_EQ("0011", Shown("0011"));
  // The length is given because the text holds a null byte, where a plain C string would end. The
  // 12 bytes are nine up to \x7f, the blank, and two for the accented letter, which stays
  // unescaped.
  EXPECT_EQ("a\\nb\\r\\tc\\x00\\x1b\\x7f é", Shown(std::string("a\nb\r\tc\0\x1b\x7f é", 12)));
  const std::string body(10'000, 'x');
  EXPECT_EQ(std::string(4096, 'x') + " ... (cut: 10000 bytes in all)", Shown(body));
  // The cut never splits a character.
  const std::string accents = std::string(4095, 'x') + "é" + "tail";
  // The accented letter fills bytes 4095 and 4096, so a cut at 4096 would split it and moves back
  // to 4095. The note still counts the whole value: 4095 + 2 + 4 = 4101.
  EXPECT_EQ(std::string(4095, 'x') + " ... (cut: 4101 bytes in all)", Shown(accents));
  // The line feed inside the part is escaped; only the one that ends the line is real.
  EXPECT_EQ("[crm] Failed resp.body:  1\\n2\n",
            FormatClientParts("[crm]", {"Failed resp.body: ", "1\n2"}));
}

}  // namespace
}  // namespace kestrelsync::log
