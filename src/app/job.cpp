#include "app/job.hpp"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "app/deadline.hpp"
#include "app/envfile.hpp"
#include "app/metrics.hpp"
#include "app/run_lock.hpp"
#include "app/settings.hpp"
#include "app/startup.hpp"
#include "app/sync_run.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "core/url.hpp"
#include "notifs/alert.hpp"
#include "notifs/report.hpp"

namespace kestrelsync::app {

void CheckReporter::Passed(std::string_view detail) const {
  if (active_) log::WriteAll(STDOUT_FILENO, fmt::format("check {}: ok ({})\n", current_, detail));
}

void CheckReporter::Failed() const {
  if (active_) log::WriteAll(STDOUT_FILENO, fmt::format("check {}: failed\n", current_));
}

namespace {

/// The failure alert's own time budget: it is sent after the run stopped,
/// and must not hold a scheduler's next run or systemd's stop for long.
constexpr long kAlertSeconds = 15;

// What the end of a run, or its failure, tells of it: filled as the job goes,
// on the run's one thread.
struct Job {
  TimePoint begin = Now();
  const Settings* settings = nullptr;      // once read
  const notifs::Report* report = nullptr;  // once the run began
  const salesforce::Crm* crm = nullptr;    // once logged in
};

RunMetrics MetricsOf(const Job& job, bool success) {
  const TimePoint end = Now();
  RunMetrics m;
  m.end_time = static_cast<double>(end.unix_seconds) + end.nanos / 1e9;
  m.success = success;
  m.duration = static_cast<double>(Elapsed(job.begin, end)) / 1e9;
  m.instance = job.settings->ops.instance;
  if (job.report != nullptr) {
    m.seen = job.report->CountOnExternal;
    m.created = job.report->CreatedSF;
    m.updated = job.report->UpdatedSF;
    m.failed = job.report->ErrorCount;
    if (job.report->Renewals) {
      m.expiring = job.report->Renewals->expiring;
      m.expired = job.report->Renewals->expired;
    }
  }
  if (job.crm != nullptr) {
    if (std::optional<crm::ApiUsage> usage = job.crm->sfClient.api_usage()) {
      m.api_usage = ApiUsage{.used = usage->used, .limit = usage->limit};
    }
  }
  return m;
}

void WriteMetrics(const Job& job, bool success) {
  const std::string& path = job.settings->ops.metrics_file;
  if (path.empty()) return;
  if (Status written = WriteMetricsFile(path, MetricsOf(job, success), KESTRELSYNC_VERSION);
      !written) {
    log::Error(fmt::format("cannot write the metrics file '{}': {}", path, written.error()));
  }
}

// A fatal failure, told once: the fatal line (naming the stop, when one was
// requested: whatever the abandoned request said is not the cause), then the
// failed check, or the metrics file and the failure alert. Returns the exit
// status.
int Failed(const Job& job, const CheckReporter& checks, bool checking, std::string_view error) {
  const std::string message = stop::Requested() && job.settings != nullptr
                                  ? StopMessage(job.settings->timeout_seconds)
                                  : std::string(error);
  log::Fatal(message);
  if (checking) {
    checks.Failed();
    return 1;
  }
  if (job.settings == nullptr) return 1;
  WriteMetrics(job, false);
  const Settings& settings = *job.settings;
  if (settings.ops.notify_failure) {
    const notifs::msftTeamsMessage alert =
        notifs::ComposeFailureMessage(ShownJobName(settings.ops), message, Now());
    HttpOptions options = settings.http_options;
    options.retries = 0;
    options.stoppable = false;
    options.total_seconds = kAlertSeconds;
    options.stall_seconds = std::min(options.stall_seconds, kAlertSeconds);
    if (Status sent = notifs::SendFailureAlert(
            alert, settings.teams_url, settings.webhook_kind,
            settings.teams_tenant ? &*settings.teams_tenant : nullptr, options);
        !sent) {
      log::Error(fmt::format("failure alert not sent: {}", sent.error()));
    }
  }
  return 1;
}

// --check: the webhook URL must be one a post can go to. A normal run finds
// out when it posts.
Status CheckWebhookUrl(const std::string& teams_url) {
  Result<url::UrlParts> parts = url::Parse(teams_url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->path.empty()) {
    return Fail(fmt::format("the webhook URL '{}' is not an http or https URL with a path",
                            url::MaskPath(teams_url)));
  }
  return Ok();
}

}  // namespace

int RunJob(const CommandLine& line) {
  const bool checking = line.command == Command::kCheck;
  Job job;
  CheckReporter checks(checking);
  stop::WatchSignals();
  if (Status loaded = loadEnvFile(); !loaded.ok()) log::Info(loaded.error());
  log::SetLevel(checkEnv("LOG_LEVEL", "debug").value_or("debug"));
  log::Info(fmt::format("Synchronization job '{}' starting...", jobName));

  const Result<Settings> settings = ReadSettings(line.dry_run);
  if (!settings) return Failed(job, checks, checking, settings.error());
  job.settings = &*settings;
  checks.Passed("every setting read");
  if (settings->mode.dry_run) log::Info("dry run: nothing will be written to the CRM");
  // Before the first request: two runs on one CRM would both find a new
  // firewall missing from their index and both create its record. A check
  // writes nothing and may run beside a run.
  // Held until the job returns; the kernel releases it.
  Result<file::UniqueFd> lock =
      checking ? Result<file::UniqueFd>(file::UniqueFd()) : TakeSettingsFolderLock();
  if (!lock) return Failed(job, checks, checking, lock.error());
  stop::Arm(settings->timeout_seconds);
  if (checking) {
    checks.Begin("webhook URL");
    if (Status usable = CheckWebhookUrl(settings->teams_url); !usable) {
      return Failed(job, checks, checking, usable.error());
    }
    checks.Passed(url::MaskPath(settings->teams_url));
  }

  Result<State> state = StartUp(*settings, checks);
  if (!state) return Failed(job, checks, checking, state.error());
  job.crm = &state->crm;
  if (checking) {
    log::WriteAll(STDOUT_FILENO, "check: every check held; nothing was written or posted\n");
    return 0;
  }

  notifs::Report report;
  job.report = &report;
  if (Status ran = RunSync(*settings, *state, report); !ran) {
    return Failed(job, checks, checking, ran.error());
  }
  const bool strict_failure = settings->ops.strict_exit && report.ErrorCount > 0;
  WriteMetrics(job, !strict_failure);
  return strict_failure ? kPushFailedExitStatus : 0;
}

}  // namespace kestrelsync::app
