#include "app/run_mode.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "core/log.hpp"
#include "salesforce/batch.hpp"

namespace kestrelsync::app {

std::optional<bool> ParseDryRun(std::string_view text) {
  if (text.empty()) return false;
  if (text == "1" || text == "true") return true;
  return std::nullopt;
}

std::string InvalidDryRunMessage(std::string_view text) {
  return fmt::format("invalid {} '{}': expected 1 or true (unset or empty: a real run)",
                     kDryRunSetting, text);
}

std::optional<int> ParseBatchSize(std::string_view text) {
  if (text.empty()) return 1;
  int size = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, size);
  // from_chars takes a leading minus sign; the setting is digits only.
  if (ec != std::errc() || ptr != end || text.front() == '-') return std::nullopt;
  if (size < 1 || size > salesforce::kMaxBatchSize) return std::nullopt;
  return size;
}

std::string InvalidBatchSizeMessage(std::string_view text) {
  return fmt::format(
      "invalid {} '{}': expected a whole number from 1 to {} (unset: 1, one request per firewall)",
      kBatchSizeSetting, text, salesforce::kMaxBatchSize);
}

RunMode ReadRunMode(bool dryRunArgument) {
  const std::string dryRunText = optionalEnv(kDryRunSetting);
  std::optional<bool> dryRun = ParseDryRun(dryRunText);
  if (!dryRun) log::Fatal(InvalidDryRunMessage(dryRunText));
  const std::string batchSizeText = optionalEnv(kBatchSizeSetting);
  std::optional<int> batchSize = ParseBatchSize(batchSizeText);
  if (!batchSize) log::Fatal(InvalidBatchSizeMessage(batchSizeText));
  *dryRun = *dryRun || dryRunArgument;
  if (*dryRun) log::Info("dry run: nothing will be written to the CRM");
  return RunMode{.dryRun = *dryRun, .batchSize = *batchSize};
}

}  // namespace kestrelsync::app
