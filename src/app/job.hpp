// One invocation of the job from its command line to its exit status, and
// what it knows of itself when a fatal failure ends it early.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/cli.hpp"
#include "app/operations.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "notifs/report.hpp"
#include "notifs/teams.hpp"
#include "salesforce/salesforce.hpp"

namespace kestrelsync::app {

/// What a fatal failure needs to tell of the run: written as start-up and the
/// run go, read by the fatal hook.
struct JobContext {
  Command command = Command::kRun;
  TimePoint begin;
  std::optional<Operations> ops;                    // once read
  std::string teamsURL;                             // once read
  std::optional<notifs::WebhookKind> webhook_kind;  // once read
  std::optional<notifs::TenantAuth> teams_tenant;   // once read, when set
  HttpOptions http_options;                         // once read
  std::string check = "settings";                   // the check under way (--check)
  const notifs::Report* report = nullptr;           // the run's counters once it began
  const salesforce::Crm* crm = nullptr;             // once logged in
};

/// The process-wide context.
JobContext& Context();

/// --check: writes "check <current check>: ok (detail)" on standard output.
/// Otherwise nothing.
void CheckPassed(std::string_view detail);

/// The CRM's API usage as its last answer told it, when it did.
std::optional<crm::ApiUsage> LastApiUsage();

/// Runs the job for a command line of kRun or kCheck. Returns the exit
/// status; a fatal failure ends the process itself (status 1), after writing
/// the metrics and posting the failure alert when the settings ask for them.
int RunJob(const CommandLine& line);

}  // namespace kestrelsync::app
