// The batch licence list of every managed firewall.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "pano/api.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

/// The operational command that lists the licences of every managed firewall.
inline constexpr std::string_view kLicensesCommand =
    "<request><batch><license><info></info></license></batch></request>";

/// Reads the batch licence list. Returns the licence table (empty when the
/// answer lists no device), or the error when the request fails or the answer
/// does not decode (the error is logged at error level). An expiry date that
/// cannot be read is logged at error level and left as no date; its licence
/// is kept.
Result<LicenseTable> GetLicenseInfo(Server& server);

/// Decodes a licence-list answer held in memory exactly as GetLicenseInfo
/// decodes the one it receives, with the same results and log lines.
Result<LicenseTable> DecodeLicenses(std::string_view answer);

/// Midnight UTC of a month/day/year text such as "4/5/2025", or no date.
/// Logs its own failures at error level; "" gives no date silently.
TimePoint parseExpiryDate(std::string_view rawDate);

/// The reading behind parseExpiryDate, without the logging. Returns the date
/// (no date for an empty text), or the error parseExpiryDate logs.
Result<TimePoint> ReadExpiryDate(std::string_view raw_date);

}  // namespace kestrelsync::pano
