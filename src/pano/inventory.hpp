// The firewall inventory as read from the management server: one Summary per
// managed firewall, one LicenseInfo per firewall, each in a table by serial.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"

namespace kestrelsync::pano {

struct SummaryVersions {
  std::string Sw;
  std::string App;
  std::string Av;
  std::string DeviceDictionary;
  std::string WildfireVersion;
  std::string ThreatVersion;
  std::string URLFilteringVersion;
  std::string LogdbVersion;
  std::string VpnclientPackageVersion;
  std::string GlobalProtectClientPackageVersion;
};

struct SummaryHA {
  std::string State;
  std::string Peer;
};

struct Summary {
  std::string Serial;
  bool Connected = false;
  std::string Hostname;
  std::string IpAddress;
  std::string Uptime;
  std::string Model;
  std::string Family;
  int64_t SlotCount = 0;
  std::string Tag;
  bool CertificateValid = false;
  TimePoint CertificateExpiryDate;  // no date unless one was read
  SummaryVersions Versions;
  SummaryHA Ha;
};

struct LicenseDetail {
  std::string Name;
  std::string Type;  // "SUP" marks a support licence
  std::string Description;
  bool Expired = false;
  TimePoint ExpiryDate;  // midnight UTC of the day, or no date
};

struct SupportDigest {
  std::string supportType;
  std::string supportDescription;
  std::string supportExpirationDate;
  bool supportExpired = false;
};

struct OthersDigest {
  std::string expiredList;
  std::string validList;
  std::string expirationClosest;
  std::string expirationFarest;
};

struct LicenseInfo {
  std::string Serial;
  std::string DeviceName;
  std::vector<LicenseDetail> Details;

  /// The first support licence: its name, description, expiry day and state;
  /// empty texts and false when there is none.
  SupportDigest ParseSupport() const;
  /// The other licences: names by state joined with ";", and the earliest and
  /// latest expiry day among those that carry a date ("" when none does).
  OthersDigest ParseOthers() const;
};

using DeviceTable = std::unordered_map<std::string, Summary>;
using LicenseTable = std::unordered_map<std::string, LicenseInfo>;

}  // namespace kestrelsync::pano
