#include "app/job.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/metrics.hpp"
#include "app/startup.hpp"
#include "app/sync_run.hpp"
#include "core/log.hpp"
#include "notifs/alert.hpp"

namespace kestrelsync::app {
namespace {

RunMetrics MetricsOf(const JobContext& c, bool success) {
  const TimePoint end = Now();
  RunMetrics m;
  m.end_time = static_cast<double>(end.unix_seconds) + end.nanos / 1e9;
  m.success = success;
  m.duration = static_cast<double>(Elapsed(c.begin, end)) / 1e9;
  if (c.report != nullptr) {
    m.seen = c.report->CountOnExternal;
    m.created = c.report->CreatedSF;
    m.updated = c.report->UpdatedSF;
    m.failed = c.report->ErrorCount;
    if (c.report->Renewals) {
      m.expiring = c.report->Renewals->expiring;
      m.expired = c.report->Renewals->expired;
    }
  }
  if (std::optional<crm::ApiUsage> usage = LastApiUsage()) {
    m.api_usage = ApiUsage{.used = usage->used, .limit = usage->limit};
  }
  return m;
}

void WriteMetrics(const JobContext& c, bool success) {
  if (!c.ops || c.ops->metrics_file.empty()) return;
  if (Status written =
          WriteMetricsFile(c.ops->metrics_file, MetricsOf(c, success), KESTRELSYNC_VERSION);
      !written) {
    log::Error(fmt::format("cannot write the metrics file '{}': {}", c.ops->metrics_file,
                           written.error()));
  }
}

// Runs once, after the fatal line is written and before the process ends.
void on_fatal(std::string_view message) {
  const JobContext& c = Context();
  if (c.command == Command::kCheck) {
    log::WriteAll(STDOUT_FILENO, fmt::format("check {}: failed\n", c.check));
    return;
  }
  WriteMetrics(c, false);
  if (c.ops && c.ops->notify_failure && c.webhook_kind) {
    const notifs::msftTeamsMessage alert = notifs::ComposeFailureMessage(jobName, message, Now());
    if (Status sent =
            notifs::SendFailureAlert(alert, c.teamsURL, *c.webhook_kind,
                                     c.teams_tenant ? &*c.teams_tenant : nullptr, c.http_options);
        !sent) {
      log::Error(fmt::format("failure alert not sent: {}", sent.error()));
    }
  }
}

}  // namespace

JobContext& Context() {
  static JobContext context;
  return context;
}

void CheckPassed(std::string_view detail) {
  const JobContext& c = Context();
  if (c.command != Command::kCheck) return;
  log::WriteAll(STDOUT_FILENO, fmt::format("check {}: ok ({})\n", c.check, detail));
}

std::optional<crm::ApiUsage> LastApiUsage() {
  const JobContext& c = Context();
  if (c.crm == nullptr) return std::nullopt;
  return c.crm->sfClient.api_usage();
}

int RunJob(const CommandLine& line) {
  JobContext& c = Context();
  c.command = line.command;
  c.begin = Now();
  log::SetFatalHook(&on_fatal);
  State state = Init(line);
  c.crm = &state.crm;
  if (line.command == Command::kCheck) {
    c.check = "settings";
    CheckPassed("every setting read");
    log::WriteAll(STDOUT_FILENO, "check: every check held; nothing was written or posted\n");
    return 0;
  }
  const notifs::Report report = RunSync(state);
  const bool strict_failure = state.ops.strict_exit && report.ErrorCount > 0;
  c.report = &report;
  WriteMetrics(c, !strict_failure);
  return strict_failure ? kPushFailedExitStatus : 0;
}

}  // namespace kestrelsync::app
