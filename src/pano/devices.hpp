#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "pano/api.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

/// Reads the list of every managed firewall. Returns the device table, or
/// std::nullopt when the request fails or the answer does not decode (the
/// failure is logged at error level).
std::optional<DeviceTable> GetDevicesSummary(Server& server);

/// Reads a device certificate expiry such as "2025/03/14 09:26:53 GMT".
/// Returns the point in time, or the error text of the date reader.
struct CertDateResult { TimePoint when; std::string error; };
CertDateResult ReadCertificateDate(std::string_view text);

}  // namespace kestrelsync::pano
