/*
 * Turns two environment settings and a command-line flag into the run's mode. The parsers are pure
 * functions that return a value or the full error text, and ReadRunMode makes such an error fatal.
 */
#include "app/run_mode.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "salesforce/batch.hpp"

namespace kestrelsync::app {

// The match is exact: "0", "false" and "TRUE" are refused, so a mistyped value can't silently
// start a real run.
Result<bool> ParseDryRun(std::string_view text) {
  if (text.empty()) return false;
  if (text == "1" || text == "true") return true;
  return Fail(InvalidDryRunMessage(text));
}

std::string InvalidDryRunMessage(std::string_view text) {
  return fmt::format("invalid {} '{}': expected 1 or true (unset or empty: a real run)",
                     kDryRunSetting, text);
}

// "050" gives 50. "5 " stops before the end and "99999999999" overflows int, so both are refused.
Result<int> ParseBatchSize(std::string_view text) {
  if (text.empty()) return 1;
  int size = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, size);
  // from_chars takes a leading minus sign; the setting is digits only.
  if (ec != std::errc() || ptr != end || text.front() == '-' || size < 1 ||
      size > salesforce::kMaxBatchSize) {
    return Fail(InvalidBatchSizeMessage(text));
  }
  return size;
}

std::string InvalidBatchSizeMessage(std::string_view text) {
  return fmt::format(
      "invalid {} '{}': expected a whole number from 1 to {} (unset: 1, one request per firewall)",
      kBatchSizeSetting, text, salesforce::kMaxBatchSize);
}

// The results are dereferenced right after their checks, which relies on log::Fatal not returning.
RunMode ReadRunMode(bool dry_run_argument) {
  const Result<bool> dry_run = ParseDryRun(OptionalEnv(kDryRunSetting));
  if (!dry_run.ok()) log::Fatal(dry_run.error());
  const Result<int> batch_size = ParseBatchSize(OptionalEnv(kBatchSizeSetting));
  if (!batch_size.ok()) log::Fatal(batch_size.error());
  // Either source is enough; the argument can't turn off a dry run set in the environment.
  const bool dry = *dry_run || dry_run_argument;
  if (dry) log::Info("dry run: nothing will be written to the CRM");
  return RunMode{.dry_run = dry, .batch_size = *batch_size};
}

}  // namespace kestrelsync::app
