#include "pano/devices.hpp"

namespace kestrelsync::pano {
std::optional<DeviceTable> GetDevicesSummary(Server&) { return std::nullopt; }
CertDateResult ReadCertificateDate(std::string_view) { return {}; }
}  // namespace kestrelsync::pano
