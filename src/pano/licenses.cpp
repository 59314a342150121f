#include "pano/licenses.hpp"

namespace kestrelsync::pano {
std::optional<LicenseTable> GetLicenseInfo(Server&) { return std::nullopt; }
TimePoint parseExpiryDate(std::string_view) { return {}; }
}  // namespace kestrelsync::pano
