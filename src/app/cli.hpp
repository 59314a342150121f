// The command line: what the job is asked to do, and the texts it prints
// without reading a setting.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::app {

/// The exit status of a wrong command line.
inline constexpr int kUsageExitStatus = 2;

enum class Command {
  kRun,      // no argument, or --dry-run: one synchronization
  kCheck,    // --check: start-up only, one line per check
  kHelp,     // --help, -h
  kVersion,  // --version
};

struct CommandLine {
  Command command = Command::kRun;
  /// --dry-run: as KESTRELSYNC_DRY_RUN=1.
  bool dry_run = false;
};

/// Reads the arguments after the program name. --help, -h and --version
/// stand alone; --dry-run and --check may come together, each once. Returns
/// the command, or an error for anything else (the usage line is then the
/// whole answer: an argument is never echoed, it may be a mistyped secret).
Result<CommandLine> ParseCommandLine(std::span<const std::string_view> args);

/// "usage: kestrelsync ...", with its line feed.
std::string UsageLine();

/// What --help prints: what the job does, where its settings come from, its
/// exit statuses. The manual page is made from it.
std::string HelpText();

/// What --version prints: "kestrelsync <version>" and the licence.
std::string VersionText();

}  // namespace kestrelsync::app
