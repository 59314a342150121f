/*
 * Turns the management server's device list into a DeviceTable. The answer is fed to
 * DeviceListDecoder, whose overrides gather the texts of one entry in texts_ and, when the entry
 * ends, convert them to a Summary stored under its serial. Table() finishes the reading and hands
 * the table over, so it comes last. The answer may come from memory or from the server; both go
 * through the same decoder. Certificate dates have a small parser of their own, CertDateReader.
 */
#include "pano/devices.hpp"

#include <array>

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/xml.hpp"
#include "pano/list_decoder.hpp"
#include "pano/text_readers.hpp"

namespace kestrelsync::pano {

namespace {

// ---------------------------------------------------------------------------
// Reading the certificate date.

constexpr std::string_view kCertDateForm = "YYYY/MM/DD hh:mm:ss ZONE";

// Reads a date from front to back. Each step removes what it matched from rest_, or leaves rest_
// alone, notes the mismatch in failure_ and reports failure. The object keeps views, so the text
// must outlive it, and it is good for one Read.
class CertDateReader {
 public:
  explicit CertDateReader(std::string_view text) : text_(text), rest_(text) {}

  Result<TimePoint> Read() {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first mismatch, so failure_ describes that one. Only the hour may
    // have a single digit: "2025/4/5" is refused at "MM", because "4" is one digit short.
    if (!Digits(4, 4, year, "YYYY") || !Literal('/') || !Digits(2, 2, month, "MM") ||
        !Literal('/') || !Digits(2, 2, day, "DD") || !Blanks() || !Digits(1, 2, hour, "hh") ||
        !Literal(':') || !Digits(2, 2, minute, "mm") || !Literal(':') ||
        !Digits(2, 2, second, "ss")) {
      return Refused();
    }
    int32_t nanos = Fraction();
    if (!Blanks()) return Refused();
    std::string_view zone = Zone();
    if (zone.empty()) return Refused();
    if (!rest_.empty()) return Refuse(fmt::format("extra text after the zone: {}", Quote(rest_)));

    // Ranges are checked once the whole form has matched, so a malformed text is reported as such
    // first. The month goes before IsValidDate, whose refusal can then be blamed on the day.
    if (month < 1 || month > 12) return Refuse("month out of range");
    if (!IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
      return Refuse("day out of range");
    }
    if (hour > 23) return Refuse("hour out of range");
    if (minute > 59) return Refuse("minute out of range");
    // A leap second written as 60 is refused too.
    if (second > 59) return Refuse("second out of range");

    // The written clock time counted as if it were UTC: 1970/01/02 03:04:05 gives 86400 + 10800 +
    // 240 + 5 = 97445. The zone is accounted for below.
    const int64_t wall_as_utc =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    TimePoint when;
    if (zone == "UTC") {
      when.unix_seconds = wall_as_utc;
      when.nanos = nanos;
    } else if (std::optional<int32_t> offset = LocalOffsetOf(zone, wall_as_utc)) {
      // The offset is seconds ahead of UTC, hence the subtraction: with 3600, a written 12:00 is
      // 11:00 UTC.
      when = InLocalZone(wall_as_utc - *offset, nanos);
    } else {
      // A zone the local rules do not know: its offset cannot be told, so the
      // time is kept as written, under that name.
      when.unix_seconds = wall_as_utc;
      when.nanos = nanos;
      when.zone = std::string(zone);
    }
    return when;
  }

 private:
  Result<TimePoint> Refuse(std::string_view why) const {
    return Fail(fmt::format("parsing time {}: {}", Quote(text_), why));
  }
  Result<TimePoint> Refused() const { return Refuse(failure_); }

  // Quotes rest_ as it stands, so it must be called before anything is removed for the failing
  // element.
  void Expected(std::string_view element) {
    failure_ = fmt::format("cannot parse {} as \"{}\" (the form is \"{}\")", Quote(rest_), element,
                           kCertDateForm);
  }

  // Takes as many digits as it can up to `most`, and fails below `least`. With at most four digits
  // per call the value cannot overflow.
  bool Digits(size_t least, size_t most, int64_t& value, std::string_view element) {
    size_t count = 0;
    value = 0;
    while (count < most && count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') {
      value = value * 10 + (rest_[count] - '0');
      ++count;
    }
    if (count < least) {
      Expected(element);
      return false;
    }
    rest_.remove_prefix(count);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) {
      Expected(std::string_view(&c, 1));
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  bool Blanks() {
    size_t count = 0;
    while (count < rest_.size() && rest_[count] == ' ') ++count;
    if (count == 0) {
      Expected(" ");
      return false;
    }
    rest_.remove_prefix(count);
    return true;
  }

  // A fraction of a second after the seconds: a point or comma and digits,
  // of which the first nine count.
  int32_t Fraction() {
    // A point or comma counts only with a digit after it. Otherwise nothing is removed, and the
    // blank required next fails on it.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || rest_[1] < '0' ||
        rest_[1] > '9') {
      return 0;
    }
    rest_.remove_prefix(1);
    int32_t nanos = 0;
    size_t count = 0;
    while (!rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is cut off, not rounded.
      if (count < 9) nanos = nanos * 10 + (rest_[0] - '0');
      ++count;
      rest_.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
    // steps make it 250000000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  // Three capital letters, or four or five ending in T.
  std::string_view Zone() {
    // Counting goes up to six so that a longer run of capitals is seen as too long, not cut to
    // five letters. "CEST" fits, "CESTX" does not.
    size_t count = 0;
    while (count < rest_.size() && count < 6 && rest_[count] >= 'A' && rest_[count] <= 'Z') ++count;
    const bool fits = count == 3 || ((count == 4 || count == 5) && rest_[count - 1] == 'T');
    if (!fits) {
      Expected("ZONE");
      // An empty view means failure; a zone that fits has at least three letters.
      return {};
    }
    std::string_view zone = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return zone;
  }

  std::string_view text_;
  std::string_view rest_;
  std::string failure_;
};

// ---------------------------------------------------------------------------
// Decoding the device list.

// What a device entry keeps, row by row: the table the reader follows, and
// the rows' names in the same order.
enum DeviceField : size_t {
  // The values index both kDeviceFields and texts_, so a new field needs its row at the same
  // position in the table. kDeviceFieldCount stays last.
  kSerial,
  kConnected,
  kHostname,
  kIpAddress,
  kUptime,
  kModel,
  kFamily,
  kSlotCount,
  kTag,
  kCertPresent,
  kCertExpiry,
  kSwVersion,
  kAppVersion,
  kAvVersion,
  kDictionaryVersion,
  kWildfireVersion,
  kThreatVersion,
  kUrlFilteringVersion,
  kLogdbVersion,
  kVpnclientVersion,
  kGlobalProtectVersion,
  kHa,
  kHaState,
  kHaPeer,
  kHaPeerSerial,
  kDeviceFieldCount
};

// `parent` is either the entry itself or the row number of the enclosing element. That is how the
// two "serial" rows differ: one is the device's own, the other sits under ha/peer.
constexpr xml::Field kDeviceFields[] = {
    {.name = "serial", .parent = xml::Field::kRecord},
    {.name = "connected", .parent = xml::Field::kRecord},
    {.name = "hostname", .parent = xml::Field::kRecord},
    {.name = "ip-address", .parent = xml::Field::kRecord},
    {.name = "uptime", .parent = xml::Field::kRecord},
    {.name = "model", .parent = xml::Field::kRecord},
    {.name = "family", .parent = xml::Field::kRecord},
    {.name = "slot-count", .parent = xml::Field::kRecord},
    {.name = "tag", .parent = xml::Field::kRecord},
    {.name = "device-cert-present", .parent = xml::Field::kRecord},
    {.name = "device-cert-expiry-date", .parent = xml::Field::kRecord},
    {.name = "sw-version", .parent = xml::Field::kRecord},
    {.name = "app-version", .parent = xml::Field::kRecord},
    {.name = "av-version", .parent = xml::Field::kRecord},
    {.name = "device-dictionary-version", .parent = xml::Field::kRecord},
    {.name = "wildfire-version", .parent = xml::Field::kRecord},
    {.name = "threat-version", .parent = xml::Field::kRecord},
    {.name = "url-filtering-version", .parent = xml::Field::kRecord},
    {.name = "logdb-version", .parent = xml::Field::kRecord},
    {.name = "vpnclient-package-version", .parent = xml::Field::kRecord},
    {.name = "global-protect-client-package-version", .parent = xml::Field::kRecord},
    {.name = "ha", .parent = xml::Field::kRecord, .text = false},
    {.name = "state", .parent = kHa},
    {.name = "peer", .parent = kHa, .text = false},
    {.name = "serial", .parent = kHaPeer},
};
// Catches a missing or extra row, but not two rows in the wrong order.
static_assert(std::size(kDeviceFields) == kDeviceFieldCount);

// The fields a firewall's own (kept once each); the others (a model, a
// version, an HA state) are shared by many firewalls and kept once for all.
constexpr bool OwnText(size_t field) {
  return field == kSerial || field == kHostname || field == kIpAddress || field == kUptime ||
         field == kHaPeerSerial;
}

class DeviceListDecoder : public EntryListDecoder {
 public:
  DeviceListDecoder() : EntryListDecoder("device list", kDeviceFields) {}
  // Call it once, after the last Feed: it moves the table out. A failed Finish returns the error
  // and no partial table.
  Result<DeviceTable> Table() {
    if (Status read = Finish(); !read.ok()) return Fail(std::move(read).error());
    return std::move(table_);
  }

 private:
  void OnRecordStart(const xml::Attributes& /*attributes*/) override {
    // Without this, a field absent from one entry would show the value of the entry before it.
    for (std::string& text : texts_) text.clear();
  }

  void OnFieldText(size_t field, std::string_view text) override {
    // Appends, since the text of one field may come in several calls.
    texts_[field].append(text);  // kHa and kHaPeer take none
  }

  // The field's text as the table keeps it.
  std::string_view Kept(size_t field) {
    // Both ways store the text in table_.texts, which moves out together with the table; texts_
    // itself is reused for the next entry.
    return OwnText(field) ? table_.texts.Keep(texts_[field]) : table_.texts.Share(texts_[field]);
  }

  // Runs when an entry is complete. The slot count is checked before any text is kept, so an entry
  // that aborts the list leaves nothing in the table or its store.
  void OnEntry() override {
    Summary summary;
    const std::string& serial = texts_[kSerial];
    summary.Connected = texts_[kConnected] == "yes";
    // An absent slot count keeps the default, while an unreadable one refuses the whole list.
    if (const std::string& slots = texts_[kSlotCount]; !slots.empty()) {
      Result<int64_t> count = ReadInt64(TrimBlanks(slots));
      if (!count.ok()) {
        Abort(fmt::format("device list refused: slot-count of device {}: {}", Quote(serial),
                          count.error()));
        return;
      }
      summary.SlotCount = *count;
    }
    summary.CertificateValid = texts_[kCertPresent] == "Valid";
    // No date, or "N/A", leaves the expiry at its default.
    if (const std::string& expiry = texts_[kCertExpiry]; !expiry.empty() && expiry != "N/A") {
      Result<TimePoint> read = ReadCertificateDate(expiry);
      if (read.ok()) {
        summary.CertificateExpiryDate = std::move(read).value();
      } else {
        // Unlike a bad slot count, a bad date does not stop the list: the error goes to
        // HoldDateError and the device is still stored, without an expiry date.
        HoldDateError(std::move(read).error());
      }
    }
    // The last entry with a given serial wins: its texts are kept anew, the
    // earlier ones stay unused in the store.
    summary.Serial = Kept(kSerial);
    summary.Hostname = Kept(kHostname);
    summary.IpAddress = Kept(kIpAddress);
    summary.Uptime = Kept(kUptime);
    summary.Model = Kept(kModel);
    summary.Family = Kept(kFamily);
    summary.Tag = Kept(kTag);
    SummaryVersions& versions = summary.Versions;
    versions.Sw = Kept(kSwVersion);
    versions.App = Kept(kAppVersion);
    versions.Av = Kept(kAvVersion);
    versions.DeviceDictionary = Kept(kDictionaryVersion);
    versions.WildfireVersion = Kept(kWildfireVersion);
    versions.ThreatVersion = Kept(kThreatVersion);
    versions.URLFilteringVersion = Kept(kUrlFilteringVersion);
    versions.LogdbVersion = Kept(kLogdbVersion);
    versions.VpnclientPackageVersion = Kept(kVpnclientVersion);
    versions.GlobalProtectClientPackageVersion = Kept(kGlobalProtectVersion);
    summary.Ha.State = Kept(kHaState);
    // The peer is identified by its serial; the `ha` and `peer` elements have no text of their own
    // here.
    summary.Ha.Peer = Kept(kHaPeerSerial);
    table_.insert_or_assign(summary.Serial, summary);
  }

  // The texts of the entry being read, by field (kHa and kHaPeer stay empty:
  // only their children are kept).
  std::array<std::string, kDeviceFieldCount> texts_;
  DeviceTable table_;
};

}  // namespace

Result<TimePoint> ReadCertificateDate(std::string_view text) { return CertDateReader(text).Read(); }

Result<DeviceTable> DecodeDevices(std::string_view answer) {
  DeviceListDecoder decoder;
  // Whether the answer was readable is learnt from Finish inside Table.
  decoder.Feed(answer);
  return decoder.Table();
}

// server.panoTokenKey must already be filled in, as the command is authenticated with it.
Result<DeviceTable> GetDevicesSummary(Server& server) {
  return ReadList<DeviceListDecoder>(server, kDevicesCommand, "device list");
}

}  // namespace kestrelsync::pano
