/*
 * Turns the arguments into a command and a dry-run flag, and holds the usage, help and version
 * texts. Parsing tries the stand-alone forms first, then walks the arguments for the two flags
 * that may be combined, and refuses whatever remains. The functions share no state. The option
 * names are spelled out separately in the parser, the usage line and the help, so a change to one
 * has to be carried to the others by hand.
 */
#include "app/cli.hpp"

namespace kestrelsync::app {

Result<CommandLine> ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine line;
  // The size test is what makes this form stand alone: "--help --dry-run" has two arguments, so it
  // reaches the loop below, which does not know --help and fails.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    line.command = Command::kHelp;
    return line;
  }
  if (args.size() == 1 && args[0] == "--version") {
    line.command = Command::kVersion;
    return line;
  }
  bool check = false;
  for (std::string_view arg : args) {
    // A flag seen before fails its own test and drops to the last branch, so "--dry-run --dry-run"
    // is an error.
    if (arg == "--dry-run" && !line.dry_run) {
      line.dry_run = true;
    } else if (arg == "--check" && !check) {
      check = true;
    } else {
      return Fail("wrong command line");
    }
  }
  // Decided after the loop, so the order of the two flags does not matter. dry_run stays as read,
  // and an empty argument list keeps the default, kRun.
  if (check) line.command = Command::kCheck;
  return line;
}

std::string UsageLine() {
  return "usage: kestrelsync [--dry-run] [--check] | --help | --version\n";
}

std::string HelpText() {
  return R"(Usage: kestrelsync [--dry-run] [--check]
       kestrelsync --help | --version

Keeps a Salesforce org in step with the firewalls a Palo Alto Networks
Panorama server manages. One run gets an API key from Panorama, logs in to
Salesforce and reads the index of its PaloAlto_Firewall__c records, reads
every managed firewall's state, versions, certificate and licences, creates
or updates one record per firewall (a record is never duplicated, a stored
value is never cleared), posts a summary to a Microsoft Teams webhook, logs a
closing line and exits. A scheduler (a systemd timer, cron) starts it.

Options:
  --dry-run   do everything up to reading the Salesforce index, then write
              nothing to Salesforce and post no report, telling each record
              the run would create or update (as KESTRELSYNC_DRY_RUN=1)
  --check     start-up only: the settings, Panorama (the API key), the
              Salesforce login and index, the webhook URL's form, one line
              each; nothing is written and nothing posted
  -h, --help  print this help and exit
  --version   print the version and exit

Settings:
  Environment variables, which a .env file in the working folder may supply
  (a variable already in the environment wins). Each secret (NAME one of
  PANORAMA_PASSWORD, PANORAMA_API_KEY, SALESFORCE_PWD,
  SALESFORCE_SECURITY_TOKEN, SALESFORCE_CLIENT_SECRET, TEAMS_URL,
  TEAMS_CLIENT_SECRET) may instead
  be read from the file NAME_FILE names, or from $CREDENTIALS_DIRECTORY/NAME
  (a systemd credential). The packaged example lists every setting:
  /usr/share/doc/kestrelsync/examples/env.example; the README explains them.

Output:
  Leveled log lines on standard output (LOG_LEVEL), the Salesforce client's
  lines on standard error. No password, token, key, session id or webhook
  path is ever written.

Exit status:
  0   the run reached its end (with KESTRELSYNC_STRICT_EXIT=1: and every
      firewall was written); --check: every check held
  1   a fatal failure (a setting, Panorama, the Salesforce login or index,
      lists of different sizes, a report that cannot be sent); --check: a
      check failed
  2   a wrong command line; nothing was read or sent
  3   with KESTRELSYNC_STRICT_EXIT=1: the run reached its end, but at least
      one firewall's record could not be written
)";
}

std::string VersionText() {
  // KESTRELSYNC_VERSION has to expand to a string literal, because it is joined to its neighbours
  // at compile time.
  return "kestrelsync " KESTRELSYNC_VERSION
         "\n"
         "Licensed under the Apache License, Version 2.0.\n";
}

}  // namespace kestrelsync::app
