#include "app/sync_run.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "notifs/report.hpp"
#include "pano/devices.hpp"
#include "pano/licenses.hpp"
#include "salesforce/batch.hpp"
#include "salesforce/stale_records.hpp"

namespace kestrelsync::app {
namespace {

const pano::LicenseInfo& licenceOf(const std::optional<pano::LicenseTable>& licences,
                                   const std::string& serial) {
  static const pano::LicenseInfo kNoLicence;
  if (licences) {
    if (auto it = licences->find(serial); it != licences->end()) return it->second;
  }
  return kNoLicence;
}

// Counts one firewall as its push came out: an error (told), a creation or an
// update.
void countPush(notifs::Report& report, std::string_view serial, salesforce::PushResult pushed) {
  if (!pushed.success) {
    ++report.ErrorCount;
    log::Error(fmt::format("failed pushing '{}' into salesforce", serial));
  } else if (pushed.created) {
    ++report.CreatedSF;
  } else {
    ++report.UpdatedSF;
  }
}

std::string serialOf(const crm::CrmRecord& record) {
  const std::string* serial = record.Text("Numero_de_serie__c");
  return serial ? *serial : std::string();
}

// A dry run, or writes in batches: every firewall's write is decided first. A
// dry run tells each one and counts it as the real run would; a batched run
// sends the updates, then the creations, many records per request.
void pushPlanned(State& state, const pano::DeviceTable& summaries,
                 const std::optional<pano::LicenseTable>& licences, notifs::Report& report) {
  const RunMode& mode = state.mode;
  std::vector<crm::CrmRecord> updates, creations;
  for (const auto& [serial, summary] : summaries) {
    std::optional<salesforce::PushPlan> plan =
        salesforce::PlanPush(state.crm, summary, licenceOf(licences, serial));
    if (!plan) {
      countPush(report, serial, {.success = false, .created = false});
      continue;
    }
    if (mode.dryRun) {
      // An update the real run could not send counts as its error, with the
      // same lines.
      if (!salesforce::WouldSend(*plan)) {
        countPush(report, serial, {.success = false, .created = false});
        continue;
      }
      log::Info(plan->created ? fmt::format("dry run: would create '{}'", serial)
                              : fmt::format("dry run: would update '{}' ({})", serial,
                                            crm::RecordId(plan->record)));
      log::Debug(salesforce::PlannedBody(*plan, mode.batchSize));
      countPush(report, serial, {.success = true, .created = plan->created});
      continue;
    }
    (plan->created ? creations : updates).push_back(std::move(plan->record));
  }
  for (bool creating : {false, true}) {
    const std::vector<crm::CrmRecord>& records = creating ? creations : updates;
    std::vector<bool> written =
        salesforce::PushBatched(state.crm, records, creating, mode.batchSize);
    for (size_t i = 0; i < records.size(); ++i) {
      countPush(report, serialOf(records[i]), {.success = written[i], .created = creating});
    }
  }
}

}  // namespace

void RunSync(State& state) {
  notifs::Report FinalReport;
  FinalReport.AppName = std::string(jobName);
  FinalReport.BeginDate = Now();

  std::optional<pano::LicenseTable> licences = pano::GetLicenseInfo(state.pano);
  std::optional<pano::DeviceTable> summaries = pano::GetDevicesSummary(state.pano);

  const size_t licence_count = licences ? licences->size() : 0;
  const size_t summary_count = summaries ? summaries->size() : 0;
  if (licence_count != summary_count) {
    log::Fatal(fmt::format(
        "exited because number of licence and summaries differ ({} licences & {} summaries)",
        licence_count, summary_count));
  }
  FinalReport.CountOnExternal = static_cast<int64_t>(summary_count);

  if (summaries && (state.mode.dryRun || state.mode.batchSize > 1)) {
    pushPlanned(state, *summaries, licences, FinalReport);
  } else if (summaries) {
    for (const auto& [serial, summary] : *summaries) {
      countPush(FinalReport, serial,
                salesforce::PushToSalesforce(state.crm, summary, licenceOf(licences, serial)));
    }
  }

  // An empty device table says more about the management server's answer than
  // about the CRM: every record would be named.
  if (summaries && !summaries->empty()) {
    salesforce::StaleRecords stale = salesforce::FindStaleRecords(state.crm, *summaries);
    if (stale.count > 0) log::Warn(salesforce::StaleRecordsMessage(stale));
  }

  FinalReport.EndDate = Now();
  // A dry run must not tell the channel that records were synchronized.
  if (state.mode.dryRun) {
    log::Info("dry run: report not posted");
  } else if (!notifs::Report(FinalReport).SendTeamsReport(state.teamsURL, state.webhookKind)) {
    log::Error(fmt::format("failed sending report to url '{}' :\n{}", url::MaskPath(state.teamsURL),
                           notifs::FormatRecord(FinalReport)));
  }

  log::Info(fmt::format("Synchronization job '{}' ended successfully in {}\n{} sync error\n{} items sync",
                        jobName, DurationText(Elapsed(FinalReport.BeginDate, FinalReport.EndDate)),
                        FinalReport.ErrorCount, FinalReport.CountOnExternal));
}

}  // namespace kestrelsync::app
