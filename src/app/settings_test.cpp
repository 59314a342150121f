/*
 * Checks the settings reader against real environment variables and real files, comparing either
 * the value read or the whole error text. The first test runs ReadSettings once per table row over
 * a base environment that lets it succeed, so the row's own variable decides the outcome. The
 * second calls ReadSecret directly and takes it through its file sources in a temporary directory.
 * Variables are process-wide state, so each is set through a ScopedEnv declared in the block that
 * needs it.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "testkit/test_server.hpp"

namespace kestrelsync::app {
namespace {

// Every whole-number and switch setting, through the one parser of each kind
// that reads them: the value, or the exact line a wrong one gives.
TEST(ReadSettings, NumbersAndSwitchesTakeTheirRangeAndNothingElse) {
  using Want = std::variant<long long, bool, std::string>;
  // One row sets one variable. The type held by `want` picks the check: a string is the expected
  // error, a number or a bool is the expected value.
  struct Case {
    const char* name;
    const char* text;
    // The rows spell out their types, as in 1LL or std::string(...), so that the alternative held
    // is the one meant.
    Want want;
  } cases[] = {
      {"SALESFORCE_BATCH_SIZE", "", 1LL},
      {"SALESFORCE_BATCH_SIZE", "200", 200LL},
      {"SALESFORCE_BATCH_SIZE", "050", 50LL},
      {"SALESFORCE_BATCH_SIZE", "201",
       std::string("invalid SALESFORCE_BATCH_SIZE '201': expected a whole number from 1 to 200 "
                   "(unset: 1, one request per firewall)")},
      {"SALESFORCE_BATCH_SIZE", "0",
       std::string("invalid SALESFORCE_BATCH_SIZE '0': expected a whole number from 1 to 200 "
                   "(unset: 1, one request per firewall)")},
      {"KESTRELSYNC_STALL_SECONDS", "", 600LL},
      {"KESTRELSYNC_STALL_SECONDS", "86400", 86400LL},
      {"KESTRELSYNC_STALL_SECONDS", "10s",
       std::string("invalid KESTRELSYNC_STALL_SECONDS '10s': expected a whole number of seconds "
                   "from 1 to 86400 (unset: 600)")},
      {"KESTRELSYNC_STALL_SECONDS", "99999999999999999999",
       std::string("invalid KESTRELSYNC_STALL_SECONDS '99999999999999999999': expected a whole "
                   "number of seconds from 1 to 86400 (unset: 600)")},
      {"KESTRELSYNC_TIMEOUT_SECONDS", "", 7200LL},
      {"KESTRELSYNC_TIMEOUT_SECONDS", "1", 1LL},
      {"KESTRELSYNC_TIMEOUT_SECONDS", "-5",
       std::string("invalid KESTRELSYNC_TIMEOUT_SECONDS '-5': expected a whole number of seconds "
                   "from 1 to 86400 (unset: 7200)")},
      {"KESTRELSYNC_TIMEOUT_SECONDS", "+5",
       std::string("invalid KESTRELSYNC_TIMEOUT_SECONDS '+5': expected a whole number of seconds "
                   "from 1 to 86400 (unset: 7200)")},
      {"KESTRELSYNC_RETRIES", "", 2LL},
      {"KESTRELSYNC_RETRIES", "0", 0LL},
      {"KESTRELSYNC_RETRIES", "5", 5LL},
      {"KESTRELSYNC_RETRIES", " 1",
       std::string("invalid KESTRELSYNC_RETRIES ' 1': expected a whole number from 0 to 5 (unset: "
                   "2)")},
      {"KESTRELSYNC_RETRIES", "1.5",
       std::string("invalid KESTRELSYNC_RETRIES '1.5': expected a whole number from 0 to 5 "
                   "(unset: 2)")},
      {"KESTRELSYNC_DRY_RUN", "", false},
      {"KESTRELSYNC_DRY_RUN", "1", true},
      {"KESTRELSYNC_DRY_RUN", "true", true},
      {"KESTRELSYNC_DRY_RUN", "TRUE",
       std::string("invalid KESTRELSYNC_DRY_RUN 'TRUE': expected 1 or true (unset or empty: a "
                   "real run)")},
      {"KESTRELSYNC_STRICT_EXIT", "1", true},
      {"KESTRELSYNC_STRICT_EXIT", "yes",
       std::string("invalid KESTRELSYNC_STRICT_EXIT 'yes': expected 1 or true (unset or empty: "
                   "off)")},
      {"TEAMS_NOTIFY_FAILURE", "true", true},
      {"TEAMS_NOTIFY_FAILURE", "1 ",
       std::string("invalid TEAMS_NOTIFY_FAILURE '1 ': expected 1 or true (unset or empty: off)")},
  };
  // The least a run needs, so that the setting under test decides.
  testkit::ScopedEnv host("PANORAMA_HOST", "pano.example");
  // With a key given, ReadManagementServer requires no user name or password.
  testkit::ScopedEnv key("PANORAMA_API_KEY", "k");
  testkit::ScopedEnv teams("TEAMS_URL", "https://chat.example/hook");
  testkit::ScopedEnv client("SALESFORCE_CLIENT_ID", "c");
  // A client secret selects the client credentials login, which needs neither a user, a password
  // nor a private key file.
  testkit::ScopedEnv secret("SALESFORCE_CLIENT_SECRET", "s");
  for (const Case& c : cases) {
    // Declared inside the loop so that it covers one row only; a rejected value such as a batch
    // size of "201" must not reach the rows for other settings.
    testkit::ScopedEnv setting(c.name, c.text);
    // Called without the dry-run argument, so mode.dry_run reflects the variable alone.
    const Result<Settings> read = ReadSettings();
    const std::string name = c.name;
    if (const auto* error = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(read.ok()) << c.name << " '" << c.text << "'";
      EXPECT_EQ(*error, read.error());
      // A failed read holds no Settings, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.name << " '" << c.text << "': " << read.error();
    // Switch rows get -1 here, which is never compared, since their `want` holds no number. A new
    // number setting needs its own branch, or its rows would be compared with -1.
    const long long number = name == "SALESFORCE_BATCH_SIZE" ? read->mode.batch_size
                             : name == "KESTRELSYNC_STALL_SECONDS"
                                 ? read->http_options.stall_seconds
                             : name == "KESTRELSYNC_TIMEOUT_SECONDS" ? read->timeout_seconds
                             : name == "KESTRELSYNC_RETRIES"         ? read->ops.retries
                                                                     : -1;
    // Names not matched here fall through to notify_failure. That is harmless for number rows,
    // which do not compare it, but a new switch needs a branch of its own.
    const bool on = name == "KESTRELSYNC_DRY_RUN"       ? read->mode.dry_run
                    : name == "KESTRELSYNC_STRICT_EXIT" ? read->ops.strict_exit
                                                        : read->ops.notify_failure;
    if (const auto* want = std::get_if<long long>(&c.want)) {
      EXPECT_EQ(*want, number) << c.name;
    }
    if (const auto* want = std::get_if<bool>(&c.want)) {
      EXPECT_EQ(*want, on) << c.name;
    }
  }
}

// A secret's file setting never shows the file's path, which may be the
// secret itself given by mistake; a file saved with CR LF reads as the run
// and the check both use it.
TEST(ReadSecret, FilesAndCredentials) {
  const std::string dir = testkit::MakeTempDir();
  // Returns the full path, so a file can be created in the same expression that points a variable
  // at it.
  auto write = [&dir](const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // Binary mode keeps "\r\n" byte for byte on every platform. The stream is a temporary, so it
    // is flushed and closed at the end of this statement, before ReadSecret opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // Empty counts as unset, so neither the variable nor a credentials folder from the surrounding
  // environment can answer in place of the file under test.
  testkit::ScopedEnv plain("SALESFORCE_PWD", "");
  testkit::ScopedEnv credentials("CREDENTIALS_DIRECTORY", "");
  {
    // Stands for a password put where a path belongs. Comparing the whole message shows that this
    // text is not repeated in it.
    testkit::ScopedEnv file("SALESFORCE_PWD_FILE", "hunter2-the-password");
    const Result<std::string> read = ReadSecret("SALESFORCE_PWD");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(
        "cannot read SALESFORCE_PWD from the file SALESFORCE_PWD_FILE names: No such file or "
        "directory",
        read.error());
  }
  {
    // Both line-end characters go. The fallback "?" turns a failed read into a visible mismatch.
    testkit::ScopedEnv file("SALESFORCE_PWD_FILE", write("crlf", "https://chat.example/x\r\n"));
    EXPECT_EQ("https://chat.example/x", ReadSecret("SALESFORCE_PWD").value_or("?"));
  }
  {
    // A directory exists and yet cannot serve as a secret file, so the message comes from the
    // fault kind and not from the C library.
    testkit::ScopedEnv file("SALESFORCE_PWD_FILE", dir);
    EXPECT_EQ(
        "cannot read SALESFORCE_PWD from the file SALESFORCE_PWD_FILE names: not a regular file",
        ReadSecret("SALESFORCE_PWD").error());
  }
  {
    // An empty NAME_FILE is passed over, which lets the search reach the credentials folder.
    testkit::ScopedEnv file("SALESFORCE_PWD_FILE", "");
    testkit::ScopedEnv folder("CREDENTIALS_DIRECTORY", dir);
    // Must run before the credential is written: the folder exists but has no file of this name,
    // which reads as "" and not as an error. An error would show as "?".
    EXPECT_EQ("", ReadSecret("SALESFORCE_PWD").value_or("?"));
    write("SALESFORCE_PWD", "from-credential\n");
    // The same call now finds the file, named exactly like the setting, and drops its one line
    // feed.
    EXPECT_EQ("from-credential", ReadSecret("SALESFORCE_PWD").value_or("?"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrelsync::app
