#pragma once

#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "pano/api.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

/// Reads the batch licence list. Returns the licence table, or std::nullopt
/// when the request fails or the answer does not decode (the failure is
/// logged at error level).
std::optional<LicenseTable> GetLicenseInfo(Server& server);

/// Midnight UTC of a month/day/year text such as "4/5/2025", or no date.
/// Logs its own failures at error level; "" gives no date silently.
TimePoint parseExpiryDate(std::string_view rawDate);

}  // namespace kestrelsync::pano
