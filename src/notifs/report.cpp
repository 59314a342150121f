#include "notifs/report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace kestrelsync::notifs {
namespace {

constexpr std::string_view kTitle = "Résumé pour la tâche ";
constexpr std::string_view kExternalLabel = "Objets externes";
constexpr std::string_view kCreatedLabel = "Objets ajoutés dans Salesforce";
constexpr std::string_view kUpdatedLabel = "Objets mis à jour dans Salesforce";
constexpr std::string_view kErrorLabel = "Objets en erreur non synchronisés";
constexpr std::string_view kBeginLabel = "Date de début";
constexpr std::string_view kEndLabel = "Date de fin";
constexpr std::string_view kDurationLabel = "Durée";

}  // namespace

msftTeamsMessage ComposeMessage(const Report& report) {
  msftTeamsMessage message;
  message.Title = std::string(kTitle) + report.AppName;
  // The created count is shown before the updated one, unlike the record.
  message.Facts = {
      {std::string(kExternalLabel), std::to_string(report.CountOnExternal)},
      {std::string(kCreatedLabel), std::to_string(report.CreatedSF)},
      {std::string(kUpdatedLabel), std::to_string(report.UpdatedSF)},
      {std::string(kErrorLabel), std::to_string(report.ErrorCount)},
      {std::string(kBeginLabel), FormatReportDate(report.BeginDate)},
      {std::string(kEndLabel), FormatReportDate(report.EndDate)},
      {std::string(kDurationLabel), DurationText(Elapsed(report.BeginDate, report.EndDate))},
  };
  const auto& f = message.Facts;
  message.Text = fmt::format(
      "{} : <b>{}</b></br>{} : <b>{}</b></br>{} : <b>{}</b></br>{} : <b>{}</b></br>"
      "__________</br>"
      "{} : <i>{}</i></br>{} : <i>{}</i></br>{} : <i>{}</i>",
      f[0].label, f[0].value, f[1].label, f[1].value, f[2].label, f[2].value, f[3].label,
      f[3].value, f[4].label, f[4].value, f[5].label, f[5].value, f[6].label, f[6].value);
  return message;
}

PostStatus Report::SendTeamsReport(const std::string& url, WebhookKind kind,
                                   const TenantAuth* tenant, HttpOptions http_options) const {
  return ComposeMessage(*this).postTeamsMessage(url, kind, tenant, http_options);
}

std::string FormatRecord(const Report& report) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", report.AppName, report.CountOnExternal,
                     report.UpdatedSF, report.CreatedSF, report.ErrorCount,
                     FormatFull(report.BeginDate), FormatFull(report.EndDate));
}

}  // namespace kestrelsync::notifs
