// What a running sandbox holds, written for a reader (the demo uses it).
#pragma once

#include <string>
#include <vector>

namespace kestrelsync::sandbox {

/// `show WHAT --control URL`, WHAT one of records, history, report, requests,
/// state, settings. Prints to standard output; returns the exit status (0, or 1
/// with a reason on standard error).
int Show(const std::vector<std::string>& args);

/// The CRM's firewall records as a table, one line each.
std::string RecordsTable(const std::string& state_json);
/// How many records there are, for how many serial numbers, and how many
/// share each history ("created, updated").
std::string HistorySummary(const std::string& state_json);
/// The last report the webhook received, as plain text lines.
std::string LastReport(const std::string& state_json);
/// How many requests each endpoint received, and over how many connections.
std::string RequestSummary(const std::string& state_json);

}  // namespace kestrelsync::sandbox
