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

  /// Posts the report's message to the webhook in the form `kind` names, with
  /// the bearer token of `tenant` when given, as
  /// msftTeamsMessage::postTeamsMessage does, with its result.
  PostStatus SendTeamsReport(const std::string& url, WebhookKind kind,
                             const TenantAuth* tenant = nullptr,
                             HttpOptions http_options = {}) const;
};

/// The report's message: the title "Résumé pour la tâche <AppName>", the HTML
/// text, and the same lines as facts (labels without their " : ").
msftTeamsMessage ComposeMessage(const Report& report);

/// The record as the run's failure line prints it:
/// "{kestrelsync 42 40 1 1 2024-05-01 10:00:00.123456789 +0200 CEST m=+0.512345678 ...}".
std::string FormatRecord(const Report& report);

}  // namespace kestrelsync::notifs
