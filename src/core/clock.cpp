#include "core/clock.hpp"

#include <time.h>

#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestrelsync {
namespace {

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Durations printed with a run are counted from the start of the process.
const int64_t kProcessStart = MonotonicNanos();

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct LocalReading {
  // The C library's own text, valid until it reads the zone's rules again:
  // compared or copied before the next reading.
  const char* zone = "";
  int32_t offset = 0;
  bool ok = false;
};

LocalReading LocalAt(int64_t unix_seconds) {
  LocalReading reading;
  const auto seconds = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) != nullptr && tm.tm_zone != nullptr) {
    reading.zone = tm.tm_zone;
    reading.offset = static_cast<int32_t>(tm.tm_gmtoff);
    reading.ok = true;
  }
  return reading;
}

// Every abbreviation the local zone has used, with its offset, in the order of
// first use. The C library offers no list of them, so the zone is sampled once
// a week over the years a certificate date can plausibly name (and back to the
// zone's local-mean-time beginnings): no abbreviation has stood for less. Built once per TZ value:
// some ten thousand devices are read per run, most of them naming the same few zones.
class LocalAbbreviations {
 public:
  const std::vector<std::pair<std::string, int32_t>>& Get() {
    const char* tz = std::getenv("TZ");
    const bool tz_set = tz != nullptr;
    if (!built_ || tz_set != tz_set_ || (tz_set && tz_value_ != tz)) {
      Build();
      built_ = true;
      tz_set_ = tz_set;
      tz_value_ = tz_set ? tz : "";
    }
    return names_;
  }

 private:
  void Build() {
    names_.clear();
    constexpr int64_t kFirst = -5364662400;  // 1800-01-01T00:00:00Z
    constexpr int64_t kLast = 7258118400;    // 2200-01-01T00:00:00Z
    constexpr int64_t kStep = int64_t{7} * 86400;
    std::string last_zone;
    int32_t last_offset = 0;
    for (int64_t at = kFirst; at < kLast; at += kStep) {
      LocalReading reading = LocalAt(at);
      if (!reading.ok || (reading.zone == last_zone && reading.offset == last_offset)) continue;
      last_zone = reading.zone;
      last_offset = reading.offset;
      bool known = false;
      for (const auto& [zone, offset] : names_)
        known = known || (zone == last_zone && offset == last_offset);
      if (!known) names_.emplace_back(last_zone, last_offset);
    }
  }

  bool built_ = false;
  bool tz_set_ = false;
  std::string tz_value_;
  std::vector<std::pair<std::string, int32_t>> names_;
};

}  // namespace

std::strong_ordering TimePoint::operator<=>(const TimePoint& other) const {
  if (auto c = unix_seconds <=> other.unix_seconds; c != 0) return c;
  return nanos <=> other.nanos;
}

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

bool IsValidDate(int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && leap ? 29u : kDays[month - 1]);
}

TimePoint InLocalZone(int64_t unix_seconds, int32_t nanos) {
  TimePoint t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  const auto seconds = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) != nullptr) {
    t.offset = static_cast<int32_t>(tm.tm_gmtoff);
    t.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  }
  return t;
}

TimePoint Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t mono = MonotonicNanos();
  TimePoint t = InLocalZone(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
  t.has_mono = true;
  t.mono_nanos = mono - kProcessStart;
  return t;
}

CivilTime ToCivil(const TimePoint& t) {
  const int64_t local = t.unix_seconds + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const CivilDate d = CivilFromDays(days);
  return {d.year,
          d.month,
          d.day,
          static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60)};
}

namespace {

// Writes `value` (below 10^width) as `width` digits ending just before `end`.
void PutDigits(char* end, int width, int64_t value) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD" into `out`, which holds at least 10 bytes, for years 0 to 9999.
void PutDay(char* out, const CivilTime& c) {
  PutDigits(out + 4, 4, c.year);
  out[4] = '-';
  PutDigits(out + 7, 2, c.month);
  out[7] = '-';
  PutDigits(out + 10, 2, c.day);
}

bool FourDigitYear(const CivilTime& c) { return c.year >= 0 && c.year <= 9999; }

}  // namespace

// Written by hand for the years of four digits: a run writes a few of these
// for every firewall.
std::string FormatDay(const TimePoint& t) {
  if (t.IsNoDate()) return {};
  const CivilTime c = ToCivil(t);
  if (!FourDigitYear(c)) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  std::string out(10, '\0');
  PutDay(out.data(), c);
  return out;
}

std::string FormatIsoZ(const TimePoint& t) {
  const CivilTime c = ToCivil(t);
  if (!FourDigitYear(c)) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  std::string out = "YYYY-MM-DDThh:mm:ssZ";
  PutDay(out.data(), c);
  PutDigits(out.data() + 13, 2, c.hour);
  PutDigits(out.data() + 16, 2, c.minute);
  PutDigits(out.data() + 19, 2, c.second);
  return out;
}

std::string FormatReportDate(const TimePoint& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:02}-{:02}-{:04} {:02}:{:02}:{:02}", c.day, c.month, c.year, c.hour,
                     c.minute, c.second);
}

std::string FormatFull(const TimePoint& t) {
  const CivilTime c = ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    std::string fraction = fmt::format("{:09}", t.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  const int32_t offset_minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
  out += fmt::format(" {}{:02}{:02} ", t.offset < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60);
  out += t.zone.empty() ? out.substr(out.size() - 6, 5) : t.zone;
  if (t.has_mono) {
    const int64_t m = t.mono_nanos;
    const int64_t abs = m < 0 ? -m : m;
    out +=
        fmt::format(" m={}{}.{:09}", m < 0 ? '-' : '+', abs / 1'000'000'000, abs % 1'000'000'000);
  }
  return out;
}

int64_t Elapsed(const TimePoint& begin, const TimePoint& end) {
  if (begin.has_mono && end.has_mono) return end.mono_nanos - begin.mono_nanos;
  return (end.unix_seconds - begin.unix_seconds) * 1'000'000'000 + (end.nanos - begin.nanos);
}

std::string DurationText(int64_t nanos) {
  const bool negative = nanos < 0;
  const int64_t abs = negative ? -nanos : nanos;
  // Half a second rounds away from zero, as "an exact half rounds up" reads.
  const int64_t seconds = (abs + 500'000'000) / 1'000'000'000;
  std::string out = negative && seconds != 0 ? "-" : "";
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

std::optional<int32_t> LocalOffsetOf(std::string_view zone, int64_t wall_as_utc) {
  // Most dates name the abbreviation in effect at that very time: the
  // offsets in effect at the wall time read as UTC and at the instant that
  // offset gives settle them without the table.
  const LocalReading near = LocalAt(wall_as_utc);
  if (near.ok) {
    // (At offset zero, the instant just read.)
    const LocalReading first = near.offset == 0 ? near : LocalAt(wall_as_utc - near.offset);
    if (first.ok && zone == first.zone && first.offset == near.offset) return near.offset;
    const LocalReading at =
        first.offset == near.offset ? first : LocalAt(wall_as_utc - first.offset);
    if (at.ok && zone == at.zone && at.offset == first.offset) return first.offset;
  }
  static LocalAbbreviations abbreviations;
  const auto& names = abbreviations.Get();
  // An abbreviation in effect at that date is preferred (one name may have
  // stood for several offsets over the years)...
  for (const auto& [name, offset] : names) {
    if (name != zone) continue;
    const LocalReading at = LocalAt(wall_as_utc - offset);
    if (at.ok && at.zone == zone) return at.offset;
  }
  // ...else the abbreviation's first known offset, as when a summer date is
  // written with the winter abbreviation.
  for (const auto& [name, offset] : names) {
    if (name == zone) return offset;
  }
  return std::nullopt;
}

}  // namespace kestrelsync
