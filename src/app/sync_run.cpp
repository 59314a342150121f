#include "app/sync_run.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "notifs/report.hpp"
#include "pano/devices.hpp"
#include "pano/licenses.hpp"

namespace kestrelsync::app {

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

  if (summaries) {
    static const pano::LicenseInfo kNoLicence;
    for (const auto& [serial, summary] : *summaries) {
      const pano::LicenseInfo* licence = &kNoLicence;
      if (licences) {
        if (auto it = licences->find(serial); it != licences->end()) licence = &it->second;
      }
      salesforce::PushResult pushed = salesforce::PushToSalesforce(state.crm, summary, *licence);
      if (!pushed.success) {
        ++FinalReport.ErrorCount;
        log::Error(fmt::format("failed pushing '{}' into salesforce", serial));
      } else if (pushed.created) {
        ++FinalReport.CreatedSF;
      } else {
        ++FinalReport.UpdatedSF;
      }
    }
  }

  FinalReport.EndDate = Now();
  if (!notifs::Report(FinalReport).SendTeamsReport(state.teamsURL, state.webhookKind)) {
    log::Error(fmt::format("failed sending report to url '{}' :\n{}", url::MaskPath(state.teamsURL),
                           notifs::FormatRecord(FinalReport)));
  }

  log::Info(fmt::format("Synchronization job '{}' ended successfully in {}\n{} sync error\n{} items sync",
                        jobName, DurationText(Elapsed(FinalReport.BeginDate, FinalReport.EndDate)),
                        FinalReport.ErrorCount, FinalReport.CountOnExternal));
}

}  // namespace kestrelsync::app
