#include "pano/devices.hpp"

#include <fmt/format.h>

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

class CertDateReader {
 public:
  explicit CertDateReader(std::string_view text) : text_(text), rest_(text) {}

  Result<TimePoint> Read() {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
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

    if (month < 1 || month > 12) return Refuse("month out of range");
    if (!IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
      return Refuse("day out of range");
    }
    if (hour > 23) return Refuse("hour out of range");
    if (minute > 59) return Refuse("minute out of range");
    if (second > 59) return Refuse("second out of range");

    const int64_t wall_as_utc =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    TimePoint when;
    if (zone == "UTC") {
      when.unix_seconds = wall_as_utc;
      when.nanos = nanos;
    } else if (std::optional<int32_t> offset = LocalOffsetOf(zone, wall_as_utc)) {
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

  void Expected(std::string_view element) {
    failure_ = fmt::format("cannot parse {} as \"{}\" (the form is \"{}\")", Quote(rest_), element,
                           kCertDateForm);
  }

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
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || rest_[1] < '0' ||
        rest_[1] > '9') {
      return 0;
    }
    rest_.remove_prefix(1);
    int32_t nanos = 0;
    size_t count = 0;
    while (!rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9') {
      if (count < 9) nanos = nanos * 10 + (rest_[0] - '0');
      ++count;
      rest_.remove_prefix(1);
    }
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  // Three capital letters, or four or five ending in T.
  std::string_view Zone() {
    size_t count = 0;
    while (count < rest_.size() && count < 6 && rest_[count] >= 'A' && rest_[count] <= 'Z') ++count;
    const bool fits = count == 3 || ((count == 4 || count == 5) && rest_[count - 1] == 'T');
    if (!fits) {
      Expected("ZONE");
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

class DeviceListDecoder : public EntryListDecoder {
 public:
  DeviceListDecoder() : EntryListDecoder("device list") {}
  Result<DeviceTable> Table() {
    if (Status read = Finish(); !read.ok()) return Fail(std::move(read).error());
    return std::move(table_);
  }

 private:
  void OnEntry(const xml::Element& entry) override {
    Summary summary;
    summary.Serial = entry.Text({"serial"});
    summary.Connected = entry.Text({"connected"}) == "yes";
    summary.Hostname = entry.Text({"hostname"});
    summary.IpAddress = entry.Text({"ip-address"});
    summary.Uptime = entry.Text({"uptime"});
    summary.Model = entry.Text({"model"});
    summary.Family = entry.Text({"family"});
    if (std::string slots = entry.Text({"slot-count"}); !slots.empty()) {
      Result<int64_t> count = ReadInt64(TrimBlanks(slots));
      if (!count.ok()) {
        Abort(fmt::format("device list refused: slot-count of device {}: {}", Quote(summary.Serial),
                          count.error()));
        return;
      }
      summary.SlotCount = *count;
    }
    summary.Tag = entry.Text({"tag"});
    summary.CertificateValid = entry.Text({"device-cert-present"}) == "Valid";
    if (std::string expiry = entry.Text({"device-cert-expiry-date"});
        !expiry.empty() && expiry != "N/A") {
      Result<TimePoint> read = ReadCertificateDate(expiry);
      if (read.ok()) {
        summary.CertificateExpiryDate = std::move(read).value();
      } else {
        HoldDateError(std::move(read).error());
      }
    }
    SummaryVersions& versions = summary.Versions;
    versions.Sw = entry.Text({"sw-version"});
    versions.App = entry.Text({"app-version"});
    versions.Av = entry.Text({"av-version"});
    versions.DeviceDictionary = entry.Text({"device-dictionary-version"});
    versions.WildfireVersion = entry.Text({"wildfire-version"});
    versions.ThreatVersion = entry.Text({"threat-version"});
    versions.URLFilteringVersion = entry.Text({"url-filtering-version"});
    versions.LogdbVersion = entry.Text({"logdb-version"});
    versions.VpnclientPackageVersion = entry.Text({"vpnclient-package-version"});
    versions.GlobalProtectClientPackageVersion =
        entry.Text({"global-protect-client-package-version"});
    summary.Ha.State = entry.Text({"ha", "state"});
    summary.Ha.Peer = entry.Text({"ha", "peer", "serial"});
    // The last entry with a given serial wins.
    std::string serial = summary.Serial;
    table_.insert_or_assign(std::move(serial), std::move(summary));
  }

  DeviceTable table_;
};

}  // namespace

Result<TimePoint> ReadCertificateDate(std::string_view text) { return CertDateReader(text).Read(); }

Result<DeviceTable> DecodeDevices(std::string_view answer) {
  DeviceListDecoder decoder;
  decoder.Feed(answer);
  return decoder.Table();
}

Result<DeviceTable> GetDevicesSummary(Server& server) {
  DeviceListDecoder decoder;
  if (Status fetched = FetchList(server, kDevicesCommand, decoder); !fetched.ok()) {
    return Fail(std::move(fetched).error());
  }
  return decoder.Table();
}

}  // namespace kestrelsync::pano
