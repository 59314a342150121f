/*
 * Derives firewalls and their licences from a seed and a number, and writes them as XML list
 * entries. The constructor only lays out which numbers stand in each list; the two append methods
 * call Make to rebuild the firewall behind an entry and write it through Element. Make takes its
 * values from Mix under separate salts, so changing a salt or a table's length changes what an
 * existing seed yields. Serial and Make draw the model with the same salt, which keeps a serial's
 * prefix in step with the model.
 */
#include "sandbox/fleet.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/xml.hpp"

namespace kestrelsync::sandbox {
namespace {

struct ModelInfo {
  const char* model;
  const char* family;
  const char* serial_prefix;
  const char* slots;
};
// The prefixes need four digits, since Serial appends eight more to reach twelve.
constexpr std::array<ModelInfo, 9> kModels = {{
    {"PA-440", "400", "0212", "1"},
    {"PA-450", "400", "0213", "1"},
    {"PA-460", "400", "0214", "1"},
    {"PA-820", "800", "0127", "1"},
    {"PA-850", "800", "0128", "1"},
    {"PA-3220", "3200", "0131", "1"},
    {"PA-3410", "3400", "0241", "1"},
    {"PA-5220", "5200", "0132", "3"},
    {"PA-VM", "vm", "0079", "1"},
}};

constexpr std::array<const char*, 16> kSites = {
    "paris", "lyon",     "lille",      "nantes", "rennes",      "bordeaux", "toulouse", "marseille",
    "nice",  "grenoble", "strasbourg", "dijon",  "montpellier", "brest",    "metz",     "rouen"};

// Each entry starts with a four-character release such as 10.2, which Make cuts off to build
// logdb_version; 9.1.3 would turn into 9.1..1 there.
constexpr std::array<const char*, 7> kSwVersions = {
    "10.1.11-h1", "10.1.13", "10.2.7-h8", "10.2.9-h1", "11.0.4-h1", "11.1.2-h3", "11.1.4"};

struct Subscription {
  const char* name;
  const char* description;
};
// Make takes up to six neighbours from this ring, so it needs at least six entries for a firewall
// to hold no subscription twice.
constexpr std::array<Subscription, 8> kSubscriptions = {{
    {"Threat Prevention", "Threat Prevention"},
    {"Advanced URL Filtering", "Palo Alto Networks Advanced URL Filtering License"},
    {"WildFire License", "WildFire signature feed, integrated WildFire logs, WildFire API"},
    {"DNS Security", "Palo Alto Networks DNS Security License"},
    {"GlobalProtect Gateway", "GlobalProtect Gateway License"},
    {"SD-WAN", "License to enable SD-WAN feature"},
    {"IoT Security", "Palo Alto Networks IoT Security License"},
    {"Advanced Threat Prevention", "Advanced Threat Prevention"},
}};

// Keeps only the last two digits: 7 gives 07, but 100 gives 00.
std::string Pad2(uint64_t n) { return fmt::format("{:02}", n % 100); }

// A licence date as the management server writes it: month/day/year, no padding.
std::string LicenceDate(uint64_t r, bool expired) {
  // The years are fixed and do not follow the clock. Year, month and day read different bits of r:
  // 0x030201, not expired, gives 2026 + 1, 1 + 770 % 12 = 3 and 1 + 3 = 4, so 3/4/2027. Stopping
  // at day 28 keeps the date valid in February too.
  const uint64_t year = expired ? 2023 + r % 2 : 2026 + r % 4;
  const uint64_t month = 1 + (r >> 8) % 12;
  const uint64_t day = 1 + (r >> 16) % 28;
  return std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
}

// The day `offset` days from today (UTC) as the management server writes it.
std::string DayFromToday(int offset) {
  // The division drops the time of day, so the date changes at midnight UTC.
  const int64_t today = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() /
                        86400;
  const CivilDate date = CivilFromDays(today + offset);
  return std::to_string(date.month) + "/" + std::to_string(date.day) + "/" +
         std::to_string(date.year);
}

// Empty text becomes a self-closing tag, so an unset field still shows up in the answer. Only the
// text is escaped; the name must already be valid XML.
void Element(std::string& out, std::string_view indent, std::string_view name,
             std::string_view text) {
  out += indent;
  out += '<';
  out += name;
  if (text.empty()) {
    out += "/>\n";
    return;
  }
  out += '>';
  out += xml::Escape(text);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

// The offsets on a and b keep a zero there from cancelling its term, and the different multipliers
// mean that a and b are not interchangeable. The shifts and multiplications then spread the input
// bits over the whole word, which lets callers cut several fields out of one result.
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ULL ^ (a + 0x632be59bd9b4e019ULL) * 0xbf58476d1ce4e5b9ULL ^
               (b + 0x2545f4914f6cdd1dULL) * 0x94d049bb133111ebULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string RandomText(uint64_t seed, uint64_t salt, size_t length, std::string_view alphabet) {
  std::string text;
  text.reserve(length);
  // The position is an input of its own, so a longer text with the same seed and salt begins with
  // the shorter one. The alphabet must not be empty when length is above zero, as its size is the
  // divisor.
  for (size_t i = 0; i < length; ++i) text += alphabet[Mix(seed, salt, i) % alphabet.size()];
  return text;
}

std::string IsoDay(std::string_view month_day_year) {
  unsigned month = 0, day = 0, year = 0;
  char tail = 0;
  const std::string text(month_day_year);
  // The final %c catches leftovers: 3/4/2027 converts three fields and passes, while 3/4/2027x
  // converts four and is rejected.
  if (std::sscanf(text.c_str(), "%u/%u/%u%c", &month, &day, &year, &tail) != 3) return "";
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1000 || year > 9999) return "";
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The pointer leads into licences, so it holds only while this Firewall lives and the vector is
// unchanged. Calling this on the temporary that Make returns leaves it dangling after the
// statement.
const Licence* Firewall::Support() const {
  for (const Licence& licence : licences) {
    if (licence.type == "SUP") return &licence;
  }
  return nullptr;
}

// With size 10, duplicates 2, devices_only 1 and licences_only 1, the device list holds 0 to 9,
// then 0 and 1 again, then 10; the licence list ends with 11 instead. InDevices and InLicences
// rely on the same numbering, so the three must change together.
Fleet::Fleet(const FleetOptions& options) : options_(options) {
  const int size = options.size;
  for (int n = 0; n < size; ++n) {
    device_entries_.push_back({n});
    licence_entries_.push_back({n});
  }
  for (int n = 0; n < options.duplicates; ++n) {
    device_entries_.push_back({n, true});
    licence_entries_.push_back({n, true});
  }
  for (int n = 0; n < options.devices_only; ++n) device_entries_.push_back({size + n});
  for (int n = 0; n < options.licences_only; ++n) {
    licence_entries_.push_back({size + options.devices_only + n});
  }
}

bool Fleet::InDevices(int number) const { return number < options_.size + options_.devices_only; }

bool Fleet::InLicences(int number) const {
  return number < options_.size || number >= options_.size + options_.devices_only;
}

// With seed 1, number 0 ends in 7919 + 1234567 = 1242486, padded to 01242486, and number 1 in
// 01290757.
std::string Fleet::Serial(int number) const {
  // With size 10 and without_serial 2, numbers 8 and 9 have no serial. This test comes first, so
  // last_serial has no effect on a number that is to stay without one.
  if (number < options_.size && number >= options_.size - options_.without_serial) return "";
  if (number == options_.size - 1 && !options_.last_serial.empty()) return options_.last_serial;
  const uint64_t seed = options_.seed;
  const auto n = static_cast<uint64_t>(number);
  const ModelInfo& model = kModels[Mix(seed, n, 1) % kModels.size()];
  // An affine map modulo 10^8 with a multiplier prime to it: distinct numbers
  // give distinct serials.
  return std::string(model.serial_prefix) +
         fmt::format("{:08}", (n * 48271 + seed * 7919 + 1234567) % 100000000);
}

// Builds the firewall afresh at each call. Equal arguments give equal values, apart from dates
// counted from today, and this keeps the two lists and the state output in agreement.
Firewall Fleet::Make(int number, bool second) const {
  const uint64_t seed = options_.seed;
  const auto n = static_cast<uint64_t>(number);
  auto r = [&](uint64_t salt) { return Mix(seed, n, salt); };
  const ModelInfo& model = kModels[r(1) % kModels.size()];

  Firewall fw;
  fw.serial = Serial(number);
  fw.hostname = std::string("fw-") + kSites[n % kSites.size()] + "-" + Pad2(n / kSites.size() + 1);
  // From number 1584 on the counter has three digits or more and Pad2 shortens it, so the full
  // value is added to keep names apart: fw-paris-00-100.
  if (n / kSites.size() + 1 >= 100) fw.hostname += "-" + std::to_string(n / kSites.size() + 1);
  // The last octet runs from 1 to 254. Number 300 gives 300 / 254 = 1 and 300 % 254 + 1 = 47, thus
  // 10.16.1.47.
  fw.ip_address = "10." + std::to_string(16 + n / 254 / 256 % 240) + "." +
                  std::to_string(n / 254 % 256) + "." + std::to_string(n % 254 + 1);
  fw.connected = r(2) % 23 == 0 ? "no" : "yes";
  const uint64_t up = r(3);
  fw.uptime = std::to_string(up % 400) + " days, " + std::to_string((up >> 10) % 24) + ":" +
              Pad2((up >> 20) % 60) + ":" + Pad2((up >> 30) % 60);
  fw.model = model.model;
  fw.family = model.family;
  fw.slot_count = model.slots;
  fw.tag = r(4) % 5 == 0 ? "lab" : "";
  const uint64_t cert = r(5);
  if (cert % 7 == 0) {
    fw.cert_present = "None";
    fw.cert_expiry = "N/A";
  } else {
    fw.cert_present = "Valid";
    fw.cert_expiry = std::to_string(2025 + (cert >> 4) % 4) + "/" + Pad2(1 + (cert >> 8) % 12) +
                     "/" + Pad2(1 + (cert >> 12) % 28) + " " + Pad2((cert >> 20) % 24) + ":" +
                     Pad2((cert >> 28) % 60) + ":" + Pad2((cert >> 36) % 60) + " GMT";
  }
  fw.sw_version = kSwVersions[r(6) % kSwVersions.size()];
  fw.app_version = fw.threat_version =
      std::to_string(8850 + r(7) % 40) + "-" + std::to_string(8943 + r(7) % 90);
  fw.av_version = std::to_string(4938 + r(8) % 30) + "-" + std::to_string(5456 + r(8) % 30);
  fw.device_dictionary_version = std::to_string(132 + r(9) % 5) + "-523";
  fw.wildfire_version = r(10) % 3 == 0 ? "0"
                                       : std::to_string(912345 + r(10) % 5000) + "-" +
                                             std::to_string(916789 + r(10) % 5000);
  fw.url_filtering_version = "20240601." + std::to_string(20021 + r(11) % 300);
  fw.logdb_version = fw.sw_version.substr(0, 4) + ".1";
  fw.global_protect_client_package_version = r(12) % 2 ? "6.2.3" : "0.0.0";
  // Pairs of neighbours form high-availability pairs now and then.
  const uint64_t pair = n / 2;
  // Both members divide to the same pair and so draw the same result. number ^ 1 is the other
  // member: 7 for 6 and 6 for 7. With size 5, number 4 has no partner and stays single.
  if (Mix(seed, pair, 77) % 5 == 0 && number < options_.size && (number ^ 1) < options_.size) {
    fw.ha_state = n % 2 == 0 ? "active" : "passive";
    // Serial is asked directly because calling Make for the peer would lead back here without end.
    fw.ha_peer = Serial(number ^ 1);
  }

  // Licences: one support licence among three to six subscriptions.
  const uint64_t lic = r(13);
  const size_t subscription_count = 3 + lic % 4;
  // The position can be anything from 0 to subscription_count, so the loop runs once more than
  // that count and meets it exactly once.
  const size_t support_at = (lic >> 4) % (subscription_count + 1);
  for (size_t i = 0, s = 0; i <= subscription_count; ++i) {
    Licence licence;
    const uint64_t d = Mix(seed, n, 100 + i);
    const bool expired = d % 11 == 0;
    if (i == support_at) {
      const bool premium = (d >> 40) % 3 != 0;
      licence.name = premium ? "Premium" : "Standard";
      licence.type = "SUP";
      licence.description = premium ? "24 x 7 phone support; advanced replacement hardware service"
                                    : "10 x 5 phone support; repair and replace hardware service";
    } else {
      // Consecutive picks from a ring of eight: never the same one twice.
      const Subscription& sub = kSubscriptions[((lic >> 8) + s++) % kSubscriptions.size()];
      licence.name = sub.name;
      licence.type = "SUB";
      licence.description = sub.description;
    }
    licence.expiry = LicenceDate(d, expired);
    if (expired) licence.warning = "License expired";
    // A non-empty list replaces the drawn date and warning of each licence, subscriptions
    // included. With -5 and 10 listed, the support licence of number 0 ended five days ago, that
    // of number 1 ends in ten days, and that of number 2 gets 500, or 10 when expiring_repeat is
    // set.
    if (!options_.expiring.empty()) {
      // Dates from today, for the report's renewals.
      const std::vector<int>& days = options_.expiring;
      const size_t at = static_cast<size_t>(n);
      int offset = 500;
      if (i == support_at && at < days.size()) offset = days[at];
      if (i == support_at && at >= days.size() && options_.expiring_repeat) offset = days.back();
      licence.expiry = DayFromToday(offset);
      // Offset 0, a licence that ends today, does not count as expired.
      licence.warning = offset < 0 ? "License expired" : "";
    }
    fw.licences.push_back(std::move(licence));
  }

  // The serial stays the same, so a reader of the list meets one serial with two sets of values.
  if (second) {
    fw.hostname += "-b";
    fw.uptime = "0 days, 0:12:07";
  }
  return fw;
}

// Fields that Make leaves unset, such as vpnclient_package_version, come out as empty elements;
// only the ha block is left out altogether.
void Fleet::AppendDeviceEntry(std::string& out, const EntryRef& entry) const {
  const Firewall fw = Make(entry.number, entry.second);
  const uint64_t r = Mix(options_.seed, static_cast<uint64_t>(entry.number), 50);
  const std::string_view in = "      ";
  out += "    <entry name=\"" + xml::Escape(fw.serial) + "\">\n";
  Element(out, in, "serial", fw.serial);
  Element(out, in, "connected", fw.connected);
  Element(out, in, "unsupported-version", "no");
  Element(out, in, "wildfire-rt", "no");
  Element(out, in, "deactivated", "no");
  Element(out, in, "hostname", fw.hostname);
  Element(out, in, "ip-address", fw.ip_address);
  Element(out, in, "ipv6-address", "unknown");
  Element(out, in, "mac-addr", "");
  Element(out, in, "uptime", fw.uptime);
  Element(out, in, "family", fw.family);
  Element(out, in, "model", fw.model);
  Element(out, in, "sw-version", fw.sw_version);
  Element(out, in, "app-version", fw.app_version);
  Element(out, in, "av-version", fw.av_version);
  Element(out, in, "device-dictionary-version", fw.device_dictionary_version);
  Element(out, in, "wildfire-version", fw.wildfire_version);
  Element(out, in, "threat-version", fw.threat_version);
  Element(out, in, "url-db", "paloaltonetworks");
  Element(out, in, "url-filtering-version", fw.url_filtering_version);
  Element(out, in, "logdb-version", fw.logdb_version);
  Element(out, in, "vpnclient-package-version", fw.vpnclient_package_version);
  Element(out, in, "global-protect-client-package-version",
          fw.global_protect_client_package_version);
  Element(out, in, "prev-app-version", "8840-8890");
  Element(out, in, "prev-av-version", "4930-5448");
  Element(out, in, "prev-threat-version", "8840-8890");
  Element(out, in, "prev-wildfire-version", "0");
  Element(out, in, "prev-device-dictionary-version", "131-520");
  Element(out, in, "domain", "");
  // Puts the non-numeric count in a single entry, the middle of the range that both lists share,
  // and spares its second listing.
  const bool bad_slot =
      options_.bad_slot_count && !entry.second && entry.number == options_.size / 2;
  Element(out, in, "slot-count", bad_slot ? "two" : fw.slot_count);
  Element(out, in, "type", "");
  Element(out, in, "tag", fw.tag);
  out +=
      "      <plugin_versions>\n        <entry name=\"dlp\" version=\"1.0.5\">\n"
      "          <pkginfo>dlp-1.0.5</pkginfo>\n        </entry>\n      </plugin_versions>\n";
  if (!fw.ha_state.empty()) {
    out += "      <ha>\n";
    Element(out, "        ", "state", fw.ha_state);
    out += "        <peer>\n";
    Element(out, "          ", "serial", fw.ha_peer);
    out += "        </peer>\n      </ha>\n";
  }
  Element(out, in, "is-dhcp", "no");
  Element(out, in, "vpn-disable-mode", "no");
  Element(out, in, "operational-mode", "normal");
  Element(out, in, "certificate-status", "");
  Element(out, in, "certificate-subject-name", fw.serial);
  // 1 + r % 9 is always one digit, which is why the month here and the day below can carry a fixed
  // leading 0.
  Element(out, in, "certificate-expiry", "2031/0" + std::to_string(1 + r % 9) + "/14 12:00:00");
  Element(out, in, "connected-at", "2024/11/0" + std::to_string(1 + r % 9) + " 08:15:42");
  Element(out, in, "custom-certificate-usage", "no");
  Element(out, in, "multi-vsys", "no");
  out +=
      "      <vsys>\n        <entry name=\"vsys1\">\n"
      "          <display-name>vsys1</display-name>\n"
      "          <shared-policy-status/>\n"
      "          <shared-policy-md5sum>5d41402abc4b2a76b9719d911017c592</shared-policy-md5sum>\n"
      "          <shared-policy-version>42</shared-policy-version>\n"
      "        </entry>\n      </vsys>\n";
  Element(out, in, "last-masterkey-push-status", "Unknown");
  Element(out, in, "last-masterkey-push-timestamp", "");
  Element(out, in, "express-mode", "no");
  Element(out, in, "device-cert-present", fw.cert_present);
  Element(out, in, "device-cert-expiry-date", fw.cert_expiry);
  out += "    </entry>\n";
}

// The entry has no name attribute, unlike one in the device list, so serial-no alone ties the two
// lists together.
void Fleet::AppendLicenceEntry(std::string& out, const EntryRef& entry) const {
  const Firewall fw = Make(entry.number, entry.second);
  out += "    <entry>\n";
  Element(out, "      ", "serial-no", fw.serial);
  Element(out, "      ", "devicename", fw.hostname);
  out += "      <licenses>\n";
  for (const Licence& licence : fw.licences) {
    out += "        <entry name=\"" + xml::Escape(licence.name) + "\">\n";
    Element(out, "          ", "type", licence.type);
    Element(out, "          ", "feature-description", licence.description);
    Element(out, "          ", "authcode", "");
    Element(out, "          ", "issued", "1/15/2023");
    Element(out, "          ", "expiry-date", licence.expiry);
    Element(out, "          ", "warning", licence.warning);
    out += "        </entry>\n";
  }
  out += "      </licenses>\n    </entry>\n";
}

}  // namespace kestrelsync::sandbox
