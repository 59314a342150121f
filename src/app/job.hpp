// One invocation of the job from its command line to its exit status. The
// run's own thread sees whatever ends it (a failure, the time limit, a stop
// signal) and tells it: the fatal line, the metrics file, the failure alert.
#pragma once

#include <string>
#include <string_view>

#include "app/cli.hpp"

namespace kestrelsync::app {

/// --check: tells each check as it passes or fails on standard output
/// ("check <name>: ok (<detail>)", "check <name>: failed"). For a run it
/// tells nothing.
class CheckReporter {
 public:
  explicit CheckReporter(bool active) : active_(active) {}

  /// The check under way from now on.
  void Begin(std::string_view name) { current_ = name; }
  /// The check under way held.
  void Passed(std::string_view detail) const;
  /// The check under way failed.
  void Failed() const;

 private:
  bool active_;
  std::string current_ = "settings";
};

/// Runs the job for a command line of kRun or kCheck. Returns the exit
/// status: 0, kPushFailedExitStatus, or 1 after a fatal failure, once the
/// failure is told (the fatal line, the metrics file and the failure alert
/// when the settings ask for them).
int RunJob(const CommandLine& line);

}  // namespace kestrelsync::app
