// The whole run's time limit: whatever a server does, a run ends by then,
// with a fatal line, so that a scheduler's next run is never held up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelsync::app {

inline constexpr std::string_view kTimeoutSetting = "KESTRELSYNC_TIMEOUT_SECONDS";

/// The time-limit setting: limits::kDefaultRunSeconds when unset or empty,
/// else a whole number of seconds from 1 to limits::kMaxRunSeconds written in
/// decimal digits; std::nullopt for any other text.
std::optional<long> ParseTimeoutSeconds(std::string_view text);
std::string InvalidTimeoutMessage(std::string_view text);

/// The fatal line of a run stopped at its time limit.
std::string TimeoutMessage(long seconds);

/// Reads the setting (fatal at once when it holds another value) and starts
/// the watch: once `seconds` have passed from now the process ends with
/// TimeoutMessage at the fatal level, exit status 1, wherever the run is.
void StartRunDeadline();

}  // namespace kestrelsync::app
