#include "app/sync_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/renewals.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "core/url.hpp"
#include "notifs/report.hpp"
#include "pano/devices.hpp"
#include "pano/licenses.hpp"
#include "salesforce/batch.hpp"
#include "salesforce/stale_records.hpp"
#include "salesforce/unchanged.hpp"

namespace kestrelsync::app {
namespace {

const pano::LicenseInfo& LicenceOf(const pano::LicenseTable& licences, std::string_view serial) {
  static const pano::LicenseInfo kNoLicence;
  if (auto it = licences.find(serial); it != licences.end()) return it->second;
  return kNoLicence;
}

// Counts one firewall as its push came out: an error (told), a creation or an
// update.
void CountPush(notifs::Report& report, std::string_view serial, const Status& written,
               bool created) {
  if (!written.ok()) {
    ++report.ErrorCount;
    log::Error(fmt::format("failed pushing '{}' into salesforce", log::Shown(serial)));
  } else if (created) {
    ++report.CreatedSF;
  } else {
    ++report.UpdatedSF;
  }
}

// The stop request, as the run tells it: a request in flight was abandoned and
// nothing more is sent.
constexpr std::string_view kStopped = "stopped";

// A dry run, or writes in batches: every firewall's write is decided first. A
// dry run tells each one and counts it as the real run would; a batched run
// sends the updates, then the creations, many records per request.
Status PushPlanned(const RunMode& mode, State& state, const pano::DeviceTable& summaries,
                   const pano::LicenseTable& licences, notifs::Report& report) {
  // The writes a batched run sends once every firewall is planned, by kind.
  std::vector<salesforce::PushPlan> updates, creations;
  updates.reserve(std::min(summaries.size(), state.crm.mapSerialToID.size()));
  for (const auto& [serial, summary] : summaries) {
    Result<salesforce::PushPlan> plan =
        salesforce::PlanPush(state.crm, summary, LicenceOf(licences, serial));
    if (!plan.ok()) {
      CountPush(report, serial, Fail(std::move(plan).error()), false);
      continue;
    }
    // An update that cannot be sent fails as a single push would, with the
    // same lines.
    if (!salesforce::WouldSend(*plan)) {
      CountPush(report, serial, Fail("record Id is not valid, update not sent"), false);
      continue;
    }
    if (salesforce::Unchanged(state.crm, *plan)) {
      if (mode.dry_run) log::Info(fmt::format("dry run: unchanged '{}'", log::Shown(serial)));
      ++*report.UnchangedSF;
      continue;
    }
    if (mode.dry_run) {
      log::Info(plan->created ? fmt::format("dry run: would create '{}'", log::Shown(serial))
                              : fmt::format("dry run: would update '{}' ({})", log::Shown(serial),
                                            log::Shown(plan->id)));
      log::Debug(salesforce::PlannedBody(*plan, mode.batch_size));
      CountPush(report, serial, Ok(), plan->created);
      continue;
    }
    (plan->created ? creations : updates).push_back(*plan);
  }
  for (bool creating : {false, true}) {
    const std::vector<salesforce::PushPlan>& pending = creating ? creations : updates;
    const std::vector<Status> written =
        salesforce::PushBatched(state.crm, pending, creating, mode.batch_size);
    for (size_t i = 0; i < pending.size(); ++i) {
      CountPush(report, pending[i].summary->Serial, written[i], creating);
    }
    if (stop::Requested()) return Fail(std::string(kStopped));
  }
  return Ok();
}

}  // namespace

Status RunSync(const Settings& settings, State& state, notifs::Report& FinalReport) {
  FinalReport.AppName = ShownJobName(settings.ops);
  FinalReport.BeginDate = Now();

  const Result<pano::LicenseTable> licences = pano::GetLicenseInfo(state.pano);
  const Result<pano::DeviceTable> summaries = pano::GetDevicesSummary(state.pano);
  if (stop::Requested()) return Fail(std::string(kStopped));

  // A list that cannot be read has had its error logged. The counts are
  // compared first, with an unreadable list counted as empty, so that the
  // line operators know comes first; when both counts agree (the other list
  // is empty too), the run still ends: a list that could not be read is no
  // list of zero firewalls, and the run would tell the channel that nothing
  // needed synchronizing.
  const size_t licence_count = licences.ok() ? licences->size() : 0;
  const size_t summary_count = summaries.ok() ? summaries->size() : 0;
  if (licence_count != summary_count) {
    return Fail(fmt::format(
        "exited because number of licence and summaries differ ({} licences & {} summaries)",
        licence_count, summary_count));
  }
  if (!licences || !summaries) {
    return Fail(!licences && !summaries
                    ? "exited because the licence list and the device list could not be read"
                    : fmt::format("exited because the {} list could not be read",
                                  licences ? "device" : "licence"));
  }
  FinalReport.CountOnExternal = static_cast<int64_t>(summary_count);
  if (settings.ops.expiring_days > 0) {
    FinalReport.Renewals = FindRenewals(*summaries, *licences, settings.ops.expiring_days,
                                        DayOf(FinalReport.BeginDate));
  }
  if (state.crm.skip_unchanged) FinalReport.UnchangedSF = 0;

  const RunMode& mode = settings.mode;
  if (mode.dry_run || mode.batch_size > 1) {
    if (Status pushed = PushPlanned(mode, state, *summaries, *licences, FinalReport); !pushed) {
      return pushed;
    }
  } else {
    for (const auto& [serial, summary] : *summaries) {
      const Result<salesforce::PushResult, salesforce::PushFailure> pushed =
          salesforce::PushToSalesforce(state.crm, summary, LicenceOf(*licences, serial));
      if (pushed.ok() && pushed->unchanged) {
        ++*FinalReport.UnchangedSF;
      } else {
        CountPush(FinalReport, serial, pushed.ok() ? Ok() : Fail(pushed.error().text),
                  pushed.ok() && pushed->created);
      }
      if (stop::Requested()) return Fail(std::string(kStopped));
    }
  }
  if (FinalReport.UnchangedSF) {
    log::Info(fmt::format("{} records unchanged, not written", *FinalReport.UnchangedSF));
  }

  if (std::optional<crm::ApiUsage> usage = state.crm.sfClient.api_usage()) {
    log::Info(fmt::format("CRM API usage: {} of {} requests in the last 24 h", usage->used,
                          usage->limit));
  }

  // An empty device table says more about the management server's answer than
  // about the CRM: every record would be named.
  if (!summaries->empty()) {
    salesforce::StaleRecords stale = salesforce::FindStaleRecords(state.crm, *summaries);
    if (stale.count > 0) log::Warn(log::Shown(salesforce::StaleRecordsMessage(stale)));
  }

  FinalReport.EndDate = Now();
  // A dry run must not tell the channel that records were synchronized.
  if (mode.dry_run) {
    log::Info("dry run: report not posted");
  } else if (notifs::PostStatus posted = FinalReport.SendTeamsReport(
                 settings.teams_url, settings.webhook_kind,
                 settings.teams_tenant ? &*settings.teams_tenant : nullptr, settings.http_options);
             !posted.ok()) {
    if (!posted.error().answered || stop::Requested()) return Fail(posted.error().text);
    log::Error(fmt::format("failed sending report to url '{}' :\n{}",
                           url::MaskPath(settings.teams_url), notifs::FormatRecord(FinalReport)));
  }
  log::Info(
      fmt::format("Synchronization job '{}' ended successfully in {}\n{} sync error\n{} items sync",
                  jobName, DurationText(Elapsed(FinalReport.BeginDate, FinalReport.EndDate)),
                  FinalReport.ErrorCount, FinalReport.CountOnExternal));
  return Ok();
}

}  // namespace kestrelsync::app
