// The list of managed firewalls, and the reading of their certificate dates.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "pano/api.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

/// The operational command that lists every managed firewall.
inline constexpr std::string_view kDevicesCommand = "<show><devices><all></all></devices></show>";

/// Reads the list of every managed firewall. Returns the device table (empty
/// when the answer lists none), or the error when the request fails or the
/// answer does not decode (the error is logged at error level). A
/// certificate date that cannot be read is logged at error level and left as
/// no date; its device is kept.
Result<DeviceTable> GetDevicesSummary(Server& server);

/// Decodes a device-list answer held in memory exactly as GetDevicesSummary
/// decodes the one it receives, with the same results and log lines.
Result<DeviceTable> DecodeDevices(std::string_view answer);

/// Reads a device certificate expiry such as "2025/03/14 09:26:53 GMT":
/// year/month/day, blanks, h:mm:ss (an optional fraction of a second), blanks,
/// a zone abbreviation. "UTC" is UTC; an abbreviation the local zone uses (TZ
/// honoured; one in effect at that date preferred) gives that offset, shown in
/// the local zone; any other capital-letter abbreviation (three letters, or
/// four or five ending in T) gives a zone of that name at offset zero.
/// Returns the point in time, or the reader's error.
Result<TimePoint> ReadCertificateDate(std::string_view text);

}  // namespace kestrelsync::pano
