// The batch licence list of every managed firewall.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "pano/api.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

/// The operational command that lists the licences of every managed firewall.
inline constexpr std::string_view kLicensesCommand =
    "<request><batch><license><info></info></license></batch></request>";

/// Reads the batch licence list. Returns the licence table (empty when the
/// answer lists no device), or std::nullopt when the request fails or the
/// answer does not decode (the failure is logged at error level). An expiry
/// date that cannot be read is logged at error level and left as no date; its
/// licence is kept.
std::optional<LicenseTable> GetLicenseInfo(Server& server);

/// Decodes a licence-list answer held in memory exactly as GetLicenseInfo
/// decodes the one it receives, with the same results and log lines.
std::optional<LicenseTable> DecodeLicenses(std::string_view answer);

/// Midnight UTC of a month/day/year text such as "4/5/2025", or no date.
/// Logs its own failures at error level; "" gives no date silently.
TimePoint parseExpiryDate(std::string_view rawDate);

/// The reading behind parseExpiryDate, without the logging: the date and "",
/// or no date and the text parseExpiryDate logs ("" for an empty text).
struct ExpiryDateResult {
  TimePoint when;
  std::string error;
};
ExpiryDateResult ReadExpiryDate(std::string_view rawDate);

}  // namespace kestrelsync::pano
