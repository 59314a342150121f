// The run report: the run's counters and times, and its message to the chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "notifs/teams.hpp"

namespace kestrelsync::notifs {

/// How many firewalls the report's renewals name; the others are counted.
inline constexpr size_t kRenewalsShown = 10;

/// One firewall whose support or a licence expires soon.
struct Expiry {
  std::string hostname;
  std::string serial;
  std::string what;  // "support <name>", or the licences' names, joined with ", "
  std::string date;  // YYYY-MM-DD
};

/// TEAMS_REPORT_EXPIRING_DAYS: the firewalls whose support or a licence
/// expires within `days` days of the run's date, and those where one already
/// has.
struct Renewals {
  int days = 0;
  int64_t expiring = 0;
  int64_t expired = 0;
  std::vector<Expiry> first;  // soonest first, at most kRenewalsShown
};

struct Report {
  std::string AppName;
  int64_t CountOnExternal = 0;
  int64_t UpdatedSF = 0;
  int64_t CreatedSF = 0;
  int64_t ErrorCount = 0;
  TimePoint BeginDate;
  TimePoint EndDate;
  /// With SALESFORCE_SKIP_UNCHANGED: the firewalls whose record already held
  /// what the run would write (none was sent); they count as synchronized.
  std::optional<int64_t> UnchangedSF;
  /// With TEAMS_REPORT_EXPIRING_DAYS.
  std::optional<notifs::Renewals> Renewals;

  /// Posts the report's message to the webhook in the form `kind` names, with
  /// the bearer token of `tenant` when given, as
  /// msftTeamsMessage::postTeamsMessage does, with its result.
  PostStatus SendTeamsReport(const std::string& url, WebhookKind kind,
                             const TenantAuth* tenant = nullptr,
                             HttpOptions http_options = {}) const;
};

/// The report's message: the title "Résumé pour la tâche <AppName>", the HTML
/// text, and the same lines as facts (labels without their " : "); with
/// renewals, their section after them (an HTML list in the text, a heading and
/// facts in the card), its rows cut until both bodies hold within
/// limits::kMaxTeamsMessageBytes.
msftTeamsMessage ComposeMessage(const Report& report);

/// The record as the run's failure line prints it:
/// "{kestrelsync 42 40 1 1 2024-05-01 10:00:00.123456789 +0200 CEST m=+0.512345678 ...}".
std::string FormatRecord(const Report& report);

}  // namespace kestrelsync::notifs
