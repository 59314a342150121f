#include "pano/licenses.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/xml.hpp"
#include "pano/list_decoder.hpp"
#include "pano/text_readers.hpp"

namespace kestrelsync::pano {

namespace {

// Reads "MM/DD/YYYY" exactly: two-digit month and day, four-digit year,
// nothing after it, a real day of that month.
Result<TimePoint> ReadMonthDayYear(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<TimePoint> {
    return Fail(fmt::format("parsing time {}: {}", Quote(text), why));
  };
  auto digits = [&](size_t from, size_t count, int64_t& value) {
    if (text.size() < from + count) return false;
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  auto cannot = [&](size_t from, std::string_view element) {
    return fail(fmt::format("cannot parse {} as \"{}\" (the form is \"MM/DD/YYYY\")",
                            Quote(text.substr(std::min(from, text.size()))), element));
  };
  int64_t month = 0, day = 0, year = 0;
  if (!digits(0, 2, month)) return cannot(0, "MM");
  if (text.size() < 3 || text[2] != '/') return cannot(2, "/");
  if (!digits(3, 2, day)) return cannot(3, "DD");
  if (text.size() < 6 || text[5] != '/') return cannot(5, "/");
  if (!digits(6, 4, year)) return cannot(6, "YYYY");
  if (text.size() > 10)
    return fail(fmt::format("extra text after the year: {}", Quote(text.substr(10))));
  if (month < 1 || month > 12) return fail("month out of range");
  if (!IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return fail("day out of range");
  }
  TimePoint midnight;
  midnight.unix_seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
  return midnight;
}

// What a device entry of the licence list keeps, row by row: every licence
// entry of every licenses element, and the first of each of its fields.
enum LicenseField : size_t {
  kSerialNo,
  kDeviceName,
  kLicenses,
  kLicence,
  kExpiryDate,
  kType,
  kDescription,
  kWarning,
  kLicenseFieldCount
};

constexpr xml::Field kLicenseFields[] = {
    {.name = "serial-no", .parent = xml::Field::kRecord},
    {.name = "devicename", .parent = xml::Field::kRecord},
    {.name = "licenses", .parent = xml::Field::kRecord, .every = true, .text = false},
    {.name = "entry", .parent = kLicenses, .every = true, .text = false},
    {.name = "expiry-date", .parent = kLicence},
    {.name = "type", .parent = kLicence},
    {.name = "feature-description", .parent = kLicence},
    {.name = "warning", .parent = kLicence},
};
static_assert(std::size(kLicenseFields) == kLicenseFieldCount);

class LicenseListDecoder : public EntryListDecoder {
 public:
  LicenseListDecoder() : EntryListDecoder("licence list", kLicenseFields) {}
  Result<LicenseTable> Table() {
    if (Status read = Finish(); !read.ok()) return Fail(std::move(read).error());
    return std::move(table_);
  }

 private:
  void OnRecordStart(const xml::Attributes& /*attributes*/) override {
    serial_.clear();
    device_name_.clear();
    details_.clear();
  }

  void OnFieldStart(size_t field, const xml::Attributes& attributes) override {
    if (field != kLicence) return;
    details_.push_back({.Name = table_.texts.Share(attributes.Get("name")),
                        .Type = {},
                        .Description = {},
                        .Expired = false,
                        .ExpiryDate = {}});
    expiry_.clear();
    type_.clear();
    description_.clear();
    warning_.clear();
  }

  void OnFieldText(size_t field, std::string_view text) override {
    std::string* kept = nullptr;
    switch (field) {
      case kSerialNo:
        kept = &serial_;
        break;
      case kDeviceName:
        kept = &device_name_;
        break;
      case kExpiryDate:
        kept = &expiry_;
        break;
      case kType:
        kept = &type_;
        break;
      case kDescription:
        kept = &description_;
        break;
      case kWarning:
        kept = &warning_;
        break;
      default:
        break;
    }
    if (kept != nullptr) kept->append(text);
  }

  void OnFieldEnd(size_t field) override {
    if (field != kLicence) return;
    LicenseDetail& detail = details_.back();
    // Licences' types and descriptions are the same few for the whole fleet.
    detail.Type = table_.texts.Share(type_);
    detail.Description = table_.texts.Share(description_);
    detail.Expired = !warning_.empty();
    // A date that cannot be read leaves the licence without one.
    Result<TimePoint> expiry = ReadExpiryDate(expiry_);
    if (expiry.ok()) {
      detail.ExpiryDate = std::move(expiry).value();
    } else {
      HoldDateError(std::move(expiry).error());
    }
  }

  void OnEntry() override {
    LicenseInfo info;
    info.Serial = table_.texts.Keep(serial_);
    info.DeviceName = table_.texts.Keep(device_name_);
    // At its exact size: a list grown by appending keeps room to spare.
    info.Details.assign(details_.begin(), details_.end());
    // The last entry with a given serial wins.
    table_.insert_or_assign(info.Serial, std::move(info));
  }

  // The texts of the entry being read, and of its licence being read.
  std::string serial_, device_name_, expiry_, type_, description_, warning_;
  std::vector<LicenseDetail> details_;
  LicenseTable table_;
};

}  // namespace

namespace {

// The digits of `text` as a number when it is one to `most` ASCII digits.
std::optional<unsigned> SmallNumber(std::string_view text, size_t least, size_t most) {
  if (text.size() < least || text.size() > most) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The common form, "M/D/YYYY" with one or two digits for month and day, when
// it names a real day; anything else (an error included) is left to the
// general reader below, which says what is wrong.
std::optional<TimePoint> ReadPlainExpiryDate(std::string_view raw_date) {
  const size_t first = raw_date.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = raw_date.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> month = SmallNumber(raw_date.substr(0, first), 1, 2);
  const std::optional<unsigned> day =
      SmallNumber(raw_date.substr(first + 1, second - first - 1), 1, 2);
  const std::optional<unsigned> year = SmallNumber(raw_date.substr(second + 1), 4, 4);
  if (!month || !day || !year || *month < 1 || *month > 12 || !IsValidDate(*year, *month, *day)) {
    return std::nullopt;
  }
  TimePoint midnight;
  midnight.unix_seconds = DaysFromCivil(*year, *month, *day) * 86400;
  return midnight;
}

}  // namespace

Result<TimePoint> ReadExpiryDate(std::string_view raw_date) {
  if (raw_date.empty()) return TimePoint();
  if (std::optional<TimePoint> plain = ReadPlainExpiryDate(raw_date)) return *std::move(plain);
  // Month, day and year: exactly two slashes, empty pieces counted.
  std::string_view pieces[3];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t slash = raw_date.find('/', start);
    if (count < 3) pieces[count] = raw_date.substr(start, slash - start);
    ++count;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != 3) return Fail(fmt::format("date malformed : '{}'", raw_date));
  // Month and day may come without their leading zero ("4/5/2025"); a number
  // below ten gets one. Anything else is left as written for the date reader
  // to judge.
  std::string joined;
  joined.reserve(raw_date.size() + 2);
  for (size_t i = 0; i < 2; ++i) {
    Result<int64_t> read = ReadInt64(pieces[i]);
    if (!read.ok()) return Fail(std::move(read).error());
    const int64_t number = *read;
    if (number < 10) {
      joined += '0';
      joined += std::to_string(number);
    } else {
      joined += pieces[i];
    }
    joined += '/';
  }
  joined += pieces[2];
  return ReadMonthDayYear(joined);
}

TimePoint parseExpiryDate(std::string_view rawDate) {
  Result<TimePoint> read = ReadExpiryDate(rawDate);
  if (!read.ok()) {
    log::Error(log::Shown(read.error()));
    return TimePoint();
  }
  return std::move(read).value();
}

Result<LicenseTable> DecodeLicenses(std::string_view answer) {
  LicenseListDecoder decoder;
  decoder.Feed(answer);
  return decoder.Table();
}

Result<LicenseTable> GetLicenseInfo(Server& server) {
  return ReadList<LicenseListDecoder>(server, kLicensesCommand, "licence list");
}

}  // namespace kestrelsync::pano
