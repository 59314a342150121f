/*
 * Parses the arguments, answers usage errors, help and version requests directly, and hands a run
 * or a check to app::RunJob, whose result becomes the exit status.
 */
#include <unistd.h>

#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/job.hpp"
#include "core/log.hpp"

int main(int argc, char** argv) {
  using namespace kestrelsync;
  // argv[0] is skipped; the views point into argv, which outlives them.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<app::CommandLine> line = app::ParseCommandLine(args);
  if (!line) {
    log::WriteAll(STDERR_FILENO, app::UsageLine());
    return app::kUsageExitStatus;
  }
  switch (line->command) {
    case app::Command::kHelp:
      log::WriteAll(STDOUT_FILENO, app::HelpText());
      return 0;
    case app::Command::kVersion:
      log::WriteAll(STDOUT_FILENO, app::VersionText());
      return 0;
    case app::Command::kRun:
    case app::Command::kCheck:
      break;
  }
  return app::RunJob(*line);
}
