#include <string>
#include <vector>

#include "core/clock.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

namespace {

constexpr std::string_view kSupportType = "SUP";

std::string Join(const std::vector<std::string_view>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ';';
    joined += names[i];
  }
  return joined;
}

}  // namespace

SupportDigest LicenseInfo::ParseSupport() const {
  for (const LicenseDetail& detail : Details) {
    if (detail.Type != kSupportType) continue;
    return {.supportType = detail.Name,
            .supportDescription = detail.Description,
            .supportExpirationDate = FormatDay(detail.ExpiryDate),
            .supportExpired = detail.Expired};
  }
  return {};
}

OthersDigest LicenseInfo::ParseOthers() const {
  std::vector<std::string_view> expired;
  std::vector<std::string_view> valid;
  // Only the other licences' own dates count, and a licence without a date
  // says nothing about when the others expire: the answer's order, a support
  // licence or a missing date never decides the next or the last expiry.
  const ExpiryDay* closest = nullptr;
  const ExpiryDay* farthest = nullptr;
  for (const LicenseDetail& detail : Details) {
    if (detail.Type == kSupportType) continue;
    (detail.Expired ? expired : valid).push_back(detail.Name);
    if (detail.ExpiryDate.IsNoDate()) continue;
    if (closest == nullptr || detail.ExpiryDate < *closest) closest = &detail.ExpiryDate;
    if (farthest == nullptr || detail.ExpiryDate > *farthest) farthest = &detail.ExpiryDate;
  }
  return {.expiredList = Join(expired),
          .validList = Join(valid),
          .expirationClosest = closest != nullptr ? FormatDay(*closest) : std::string(),
          .expirationFarest = farthest != nullptr ? FormatDay(*farthest) : std::string()};
}

}  // namespace kestrelsync::pano
