// The run report: the run's counters and times, and its message to the chat.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.hpp"
#include "notifs/teams.hpp"

namespace kestrelsync::notifs {

struct Report {
  std::string AppName;
  int64_t CountOnExternal = 0;
  int64_t UpdatedSF = 0;
  int64_t CreatedSF = 0;
  int64_t ErrorCount = 0;
  TimePoint BeginDate;
  TimePoint EndDate;

  /// Posts the report to the webhook, in the form TEAMS_WEBHOOK_KIND names
  /// (unset: chosen by the URL's host). True when the webhook acknowledged it.
  /// Ends the process (fatal) when TEAMS_WEBHOOK_KIND holds an unknown value,
  /// or when the request cannot be built or sent.
  bool SendTeamsReport(const std::string& URL) const;

  /// The same with the webhook kind already read, and the tenant whose bearer
  /// token the post carries (none: no token).
  bool SendTeamsReport(const std::string& URL, WebhookKind kind,
                       const TenantAuth* tenant = nullptr) const;
};

/// The report's message: the title "Résumé pour la tâche <AppName>", the HTML
/// text, and the same lines as facts (labels without their " : ").
msftTeamsMessage ComposeMessage(const Report& report);

/// The record as the run's failure line prints it:
/// "{kestrelsync 42 40 1 1 2024-05-01 10:00:00.123456789 +0200 CEST m=+0.512345678 ...}".
std::string FormatRecord(const Report& report);

}  // namespace kestrelsync::notifs
