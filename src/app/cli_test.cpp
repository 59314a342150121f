/*
 * Runs the argument parser over a table of accepted and refused command lines, then looks for
 * required fragments in the printed texts.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelsync::app {
namespace {

TEST(ParseCommandLine, EachFormAndNothingElse) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): columns in reading order
    std::vector<std::string_view> args;
    bool ok;
    Command command;
    bool dry_run;
  } cases[] = {
      {{}, true, Command::kRun, false},
      {{"--dry-run"}, true, Command::kRun, true},
      {{"--check"}, true, Command::kCheck, false},
      {{"--check", "--dry-run"}, true, Command::kCheck, true},
      {{"--dry-run", "--check"}, true, Command::kCheck, true},
      {{"--help"}, true, Command::kHelp, false},
      {{"-h"}, true, Command::kHelp, false},
      {{"--version"}, true, Command::kVersion, false},
      {{"--help", "--dry-run"}, false, {}, false},
      {{"--version", "--check"}, false, {}, false},
      {{"--dry-run", "--dry-run"}, false, {}, false},
      {{"--check", "--check"}, false, {}, false},
      {{"-v"}, false, {}, false},
      {{"--dry-run=1"}, false, {}, false},
      {{""}, false, {}, false},
      {{"run"}, false, {}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The joined arguments identify the row in a failure message.
    for (std::string_view a : c.args) shown += std::string(a) + " ";
    Result<CommandLine> line = ParseCommandLine(c.args);
    // Ends the test on a mismatch, since the lines below read a parsed command that a failed
    // result does not hold.
    ASSERT_EQ(c.ok, line.ok()) << shown;
    // The command and flag of a refused row only fill the columns.
    if (!c.ok) continue;
    EXPECT_EQ(c.command, line->command) << shown;
    EXPECT_EQ(c.dry_run, line->dry_run) << shown;
  }
}

TEST(HelpText, NamesEveryArgumentAndExitStatus) {
  const std::string help = HelpText();
  // The spaces around each digit tie the match to the indented status list, so the 1 in
  // KESTRELSYNC_DRY_RUN=1 does not count.
  for (const char* part : {"--dry-run", "--check", "--help", "--version", "Exit status:", "  0 ",
                           "  1 ", "  2 ", "  3 ", "_FILE", "CREDENTIALS_DIRECTORY"}) {
    EXPECT_NE(std::string::npos, help.find(part)) << part;
  }
  EXPECT_EQ("usage: kestrelsync [--dry-run] [--check] | --help | --version\n", UsageLine());
  // Position 0 means the text begins with the program name; the version itself is left open.
  EXPECT_EQ(0u, VersionText().find("kestrelsync "));
}

}  // namespace
}  // namespace kestrelsync::app
