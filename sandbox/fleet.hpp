// The generated fleet of the management-server stand-in: firewalls and their
// licences, a pure function of the seed and the firewall's number, so nothing
// is held in memory and answers are written entry by entry as they are sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/options.hpp"

namespace kestrelsync::sandbox {

inline constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/// The stand-in org's id (18 characters).
inline constexpr std::string_view kOrgId = "00D5g000008KxQeEAK";

/// A well-mixed 64-bit value of the three inputs (splitmix64).
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b = 0);
/// `length` characters of `alphabet`, chosen by Mix(seed, salt, position).
std::string RandomText(uint64_t seed, uint64_t salt, size_t length, std::string_view alphabet);

struct Licence {
  std::string name;         // the entry's name attribute
  std::string type;         // "SUP" for support, "SUB" for subscriptions
  std::string description;  // feature-description
  std::string expiry;       // month/day/year as the server writes it, "" for none
  std::string warning;      // non-empty for an expired licence
};

struct Firewall {
  std::string serial;
  std::string hostname;
  std::string ip_address;
  std::string connected;  // "yes" or "no"
  std::string uptime;
  std::string model;
  std::string family;
  std::string slot_count;
  std::string tag;
  std::string cert_present;  // "Valid" or "None"
  std::string cert_expiry;   // "2025/03/14 09:26:53 GMT" or "N/A"
  std::string sw_version, app_version, av_version, device_dictionary_version, wildfire_version,
      threat_version, url_filtering_version, logdb_version, vpnclient_package_version,
      global_protect_client_package_version;
  std::string ha_state;  // "" when the firewall is not in a pair
  std::string ha_peer;
  std::vector<Licence> licences;

  /// The first support licence, or nullptr.
  const Licence* Support() const;
};

/// One entry of an answer: a firewall's number, and whether it is the second
/// listing of a duplicated serial (whose values differ from the first's).
struct EntryRef {
  int number;
  bool second = false;
};

class Fleet {
 public:
  explicit Fleet(const FleetOptions& options);

  /// The firewall with that number: 0 .. size-1 are in both lists, the
  /// devices-only ones follow, then the licences-only ones.
  Firewall Make(int number, bool second = false) const;
  /// The serial number of the firewall with that number.
  std::string Serial(int number) const;
  /// Every distinct firewall number, in order.
  int total() const { return options_.size + options_.devices_only + options_.licences_only; }
  bool InDevices(int number) const;
  bool InLicences(int number) const;

  /// The entries of the device list and of the licence list, in answer order.
  const std::vector<EntryRef>& device_entries() const { return device_entries_; }
  const std::vector<EntryRef>& licence_entries() const { return licence_entries_; }

  /// Appends one `entry` element of the device list / the licence list.
  void AppendDeviceEntry(std::string& out, const EntryRef& entry) const;
  void AppendLicenceEntry(std::string& out, const EntryRef& entry) const;

  const FleetOptions& options() const { return options_; }

 private:
  FleetOptions options_;
  std::vector<EntryRef> device_entries_;
  std::vector<EntryRef> licence_entries_;
};

/// "M/D/YYYY" as "YYYY-MM-DD"; "" when it is not such a date.
std::string IsoDay(std::string_view month_day_year);

}  // namespace kestrelsync::sandbox
