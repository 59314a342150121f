/*
 * Turns a run's counters, dates and renewals into a chat message and posts it, or prints the run
 * as a one-line record. ComposeMessage first collects label and value pairs, then writes the HTML
 * text from that same list, so both show the same lines in the same order. If there are renewals,
 * AddRenewals extends the finished message, trying AppendRenewals on copies with fewer and fewer
 * rows until both bodies fit. Outside texts in those rows are cut first and escaped afterwards,
 * for the HTML only.
 */
#include "notifs/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "core/limits.hpp"
#include "core/text.hpp"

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
constexpr std::string_view kUnchangedLabel = "Objets inchangés, non écrits dans Salesforce";
constexpr std::string_view kExpiringLabel =
    "Pare-feux dont le support ou une licence expire sous {} jours";
constexpr std::string_view kExpiredLabel = "Pare-feux dont le support ou une licence a expiré";

// An outside text as it may stand in the HTML of a connector's message.
constexpr text::Substitutions kHtml = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&quot;"}};

std::string Html(std::string_view text) { return text::Substitute(text, kHtml); }

// An outside text cut to limits::kMaxRenewalTextBytes, at a character's start,
// with "…" when cut.
std::string Shown(std::string_view text) {
  if (text.size() <= limits::kMaxRenewalTextBytes) return std::string(text);
  // text is longer than the limit here, so text[cut] is in range. Bytes of the form 10xxxxxx
  // continue a UTF-8 character: if the cut falls on the second byte of "é" (C3 A9), it moves back
  // one and the whole letter is dropped.
  size_t cut = limits::kMaxRenewalTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// The renewals after the counters and dates, `shown` rows of them.
void AppendRenewals(msftTeamsMessage& message, const Renewals& renewals, size_t shown) {
  // fmt::runtime puts off the check of the label's {} until this call, so a label with a second {}
  // would still compile and fail here.
  const std::string heading = fmt::format(fmt::runtime(kExpiringLabel), renewals.days);
  std::string text = fmt::format("</br>__________</br>{} : <b>{}</b>", heading, renewals.expiring);
  ReportSection section{
      .heading = fmt::format("{} : {}", heading, renewals.expiring), .facts = {}, .footer = {}};
  for (size_t i = 0; i < shown && i < renewals.first.size(); ++i) {
    const Expiry& row = renewals.first[i];
    // Cutting comes before Html(), so an entity such as "&lt;" is never split; the section's facts
    // take the same cut text unescaped.
    const std::string label = fmt::format("{} ({})", Shown(row.hostname), Shown(row.serial));
    const std::string value = fmt::format("{}, {}", Shown(row.what), row.date);
    text += fmt::format("</br>{} : {}", Html(label), Html(value));
    section.facts.push_back({label, value});
  }
  const int64_t listed = static_cast<int64_t>(std::min(shown, renewals.first.size()));
  // expiring counts all such firewalls, while first holds just the soonest: 12 expiring with 10
  // rows listed gives "... and 2 more". Dropping rows to save space raises that number
  // accordingly.
  if (renewals.expiring > listed) {
    section.footer = fmt::format("... and {} more", renewals.expiring - listed);
    text += "</br>" + section.footer;
  }
  text += fmt::format("</br>{} : <b>{}</b>", kExpiredLabel, renewals.expired);
  message.Text += text;
  message.Sections.push_back(std::move(section));
  message.Sections.push_back({.heading = fmt::format("{} : {}", kExpiredLabel, renewals.expired),
                              .facts = {},
                              .footer = {}});
}

// Adds the renewals with as many rows as let both bodies hold within the
// message's bound.
void AddRenewals(msftTeamsMessage& message, const Renewals& renewals) {
  // The loop has no condition of its own: shown == 0 is accepted whatever the size, which also
  // keeps the unsigned count from wrapping below zero. Each try starts from a fresh copy, so rows
  // of a rejected try leave no trace.
  for (size_t shown = std::min(kRenewalsShown, renewals.first.size());; --shown) {
    msftTeamsMessage with = message;
    AppendRenewals(with, renewals, shown);
    if (shown == 0 || (with.ConnectorBody().size() <= limits::kMaxTeamsMessageBytes &&
                       with.WorkflowBody().size() <= limits::kMaxTeamsMessageBytes)) {
      message = std::move(with);
      return;
    }
  }
}

}  // namespace

msftTeamsMessage ComposeMessage(const Report& report) {
  msftTeamsMessage message;
  message.Title = std::string(kTitle) + report.AppName;
  // The created count is shown before the updated one, unlike the record.
  message.Facts = {
      {std::string(kExternalLabel), std::to_string(report.CountOnExternal)},
      {std::string(kCreatedLabel), std::to_string(report.CreatedSF)},
      {std::string(kUpdatedLabel), std::to_string(report.UpdatedSF)},
  };
  // Presence is tested, not the value: a count of 0 still gets its line.
  if (report.UnchangedSF) {
    message.Facts.push_back({std::string(kUnchangedLabel), std::to_string(*report.UnchangedSF)});
  }
  message.Facts.push_back({std::string(kErrorLabel), std::to_string(report.ErrorCount)});
  // Index of the first date, 4 or, with the unchanged line, 5. Below, it places the divider and
  // separates bold counters from italic dates.
  const size_t counters = message.Facts.size();
  message.Facts.push_back({std::string(kBeginLabel), FormatReportDate(report.BeginDate)});
  message.Facts.push_back({std::string(kEndLabel), FormatReportDate(report.EndDate)});
  message.Facts.push_back(
      {std::string(kDurationLabel), DurationText(Elapsed(report.BeginDate, report.EndDate))});
  std::string text;
  for (size_t i = 0; i < message.Facts.size(); ++i) {
    const ReportFact& fact = message.Facts[i];
    if (i == counters) text += "__________</br>";
    const bool counter = i < counters;
    text += fmt::format("{} : {}{}{}", fact.label, counter ? "<b>" : "<i>", fact.value,
                        counter ? "</b>" : "</i>");
    // No break after the last fact, since the renewals' text brings its own.
    if (i + 1 < message.Facts.size()) text += "</br>";
  }
  message.Text = std::move(text);
  // Must come last: it appends to Text and measures the complete message.
  if (report.Renewals) AddRenewals(message, *report.Renewals);
  return message;
}

PostStatus Report::SendTeamsReport(const std::string& url, WebhookKind kind,
                                   const TenantAuth* tenant, HttpOptions http_options) const {
  return ComposeMessage(*this).postTeamsMessage(url, kind, tenant, http_options);
}

// Here the updated count precedes the created one, the reverse of the message. The doubled braces
// print one literal brace on each side. The unchanged count and the renewals are not part of the
// record.
std::string FormatRecord(const Report& report) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", report.AppName, report.CountOnExternal,
                     report.UpdatedSF, report.CreatedSF, report.ErrorCount,
                     FormatFull(report.BeginDate), FormatFull(report.EndDate));
}

}  // namespace kestrelsync::notifs
