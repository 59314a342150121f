#include "pano/inventory.hpp"

namespace kestrelsync::pano {
SupportDigest LicenseInfo::ParseSupport() const { return {}; }
OthersDigest LicenseInfo::ParseOthers() const { return {}; }
}  // namespace kestrelsync::pano
