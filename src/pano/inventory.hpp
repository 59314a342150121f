// The firewall inventory as read from the management server: one Summary per
// managed firewall, one LicenseInfo per firewall, each in a table by serial.
// A firewall's texts are views into its table's store: a few bytes each, not
// a heap string each, for fleets of tens of thousands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block_pool.hpp"
#include "core/clock.hpp"
#include "core/text_store.hpp"

namespace kestrelsync::pano {

struct SummaryVersions {
  std::string_view Sw;
  std::string_view App;
  std::string_view Av;
  std::string_view DeviceDictionary;
  std::string_view WildfireVersion;
  std::string_view ThreatVersion;
  std::string_view URLFilteringVersion;
  std::string_view LogdbVersion;
  std::string_view VpnclientPackageVersion;
  std::string_view GlobalProtectClientPackageVersion;
};

struct SummaryHA {
  std::string_view State;
  std::string_view Peer;
};

struct Summary {
  std::string_view Serial;
  bool Connected = false;
  std::string_view Hostname;
  std::string_view IpAddress;
  std::string_view Uptime;
  std::string_view Model;
  std::string_view Family;
  int64_t SlotCount = 0;
  std::string_view Tag;
  bool CertificateValid = false;
  TimePoint CertificateExpiryDate;  // no date unless one was read
  SummaryVersions Versions;
  SummaryHA Ha;
};

/// A licence's expiry: midnight UTC of a day, or no date, in the eight bytes
/// of its instant (a TimePoint takes sixty-four, its zone's name included).
/// It reads and converts as the TimePoint of that midnight.
class ExpiryDay {
 public:
  ExpiryDay() = default;
  ExpiryDay(const TimePoint& midnight)  // implicit: a day converts both ways
      : unix_seconds_(midnight.unix_seconds) {}
  operator TimePoint() const {
    TimePoint midnight;
    midnight.unix_seconds = unix_seconds_;
    return midnight;
  }
  bool IsNoDate() const { return unix_seconds_ == kNoDateUnix; }
  auto operator<=>(const ExpiryDay& other) const = default;

 private:
  int64_t unix_seconds_ = kNoDateUnix;
};

struct LicenseDetail {
  std::string_view Name;
  std::string_view Type;  // "SUP" marks a support licence
  std::string_view Description;
  bool Expired = false;
  ExpiryDay ExpiryDate;
};

struct SupportDigest {
  std::string_view supportType;
  std::string_view supportDescription;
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
  std::string_view Serial;
  std::string_view DeviceName;
  std::vector<LicenseDetail> Details;

  /// The first support licence: its name, description, expiry day and state;
  /// empty texts and false when there is none.
  SupportDigest ParseSupport() const;
  /// The other licences: names by state joined with ";", and the earliest and
  /// latest expiry day among those that carry a date ("" when none does).
  OthersDigest ParseOthers() const;
};

/// The device list: each firewall's Summary by serial, the texts of both
/// kept in `texts` (a table built by hand may hold views of other texts that
/// outlive it), the entries in the table's own pool. Moves keep every view
/// valid; it cannot be copied.
class DeviceTable : public PooledMap<std::string_view, Summary> {
 public:
  TextStore texts;
};

/// The licence list: each firewall's LicenseInfo by serial, kept as the
/// DeviceTable keeps its own.
class LicenseTable : public PooledMap<std::string_view, LicenseInfo> {
 public:
  TextStore texts;
};

}  // namespace kestrelsync::pano
