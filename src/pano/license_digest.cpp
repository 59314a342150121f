#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {

namespace {

constexpr std::string_view kSupportType = "SUP";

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
  OthersDigest digest;
  bool any_expired = false, any_valid = false;
  // Only the other licences' own dates count, and a licence without a date
  // says nothing about when the others expire: the answer's order, a support
  // licence or a missing date never decides the next or the last expiry.
  const ExpiryDay* closest = nullptr;
  const ExpiryDay* farthest = nullptr;
  for (const LicenseDetail& detail : Details) {
    if (detail.Type == kSupportType) continue;
    // The names, ';' between them (an empty name included).
    bool& any = detail.Expired ? any_expired : any_valid;
    std::string& list = detail.Expired ? digest.expiredList : digest.validList;
    if (any) list += ';';
    list += detail.Name;
    any = true;
    if (detail.ExpiryDate.IsNoDate()) continue;
    if (closest == nullptr || detail.ExpiryDate < *closest) closest = &detail.ExpiryDate;
    if (farthest == nullptr || detail.ExpiryDate > *farthest) farthest = &detail.ExpiryDate;
  }
  if (closest != nullptr) digest.expirationClosest = FormatDay(*closest);
  if (farthest != nullptr) digest.expirationFarest = FormatDay(*farthest);
  return digest;
}

}  // namespace kestrelsync::pano
