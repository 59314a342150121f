// Points in time: an instant, the zone it is shown in, and for clock readings
// a monotonic reading taken at the same moment.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelsync {

/// Seconds from the Unix epoch back to 0001-01-01T00:00:00Z, the "no date".
inline constexpr int64_t kNoDateUnix = -62135596800;

struct TimePoint {
  int64_t unix_seconds = kNoDateUnix;  // the instant, whole seconds
  int32_t nanos = 0;                   // fraction of the second, 0..999999999
  int32_t offset = 0;                  // seconds east of UTC of the zone it is shown in
  std::string zone = "UTC";            // abbreviation of that zone
  bool has_mono = false;               // set on clock readings only
  int64_t mono_nanos = 0;              // monotonic reading since process start

  /// True for the zero value (first instant of year 1), whatever the zone.
  bool IsNoDate() const { return unix_seconds == kNoDateUnix && nanos == 0; }

  /// Orders by instant alone: the zone does not count, and "no date" is
  /// earlier than every later instant.
  std::strong_ordering operator<=>(const TimePoint& other) const;
  bool operator==(const TimePoint& other) const { return (*this <=> other) == 0; }
};

/// The current wall-clock time in the local zone (TZ honoured), with a
/// monotonic reading.
TimePoint Now();

/// The instant shown in the local zone (offset and abbreviation in effect then).
TimePoint InLocalZone(int64_t unix_seconds, int32_t nanos = 0);

/// The offset (seconds east of UTC) at which a wall-clock time written with
/// the zone abbreviation `zone` is read in the local zone (TZ honoured):
/// `wall_as_utc` is the written date and time counted as if it were UTC. The
/// offset the abbreviation stood for at that date is preferred, else the first
/// one it is known to have stood for (a summer date written with the winter
/// abbreviation). Returns the offset, or nullopt when the local zone never
/// uses that abbreviation.
std::optional<int32_t> LocalOffsetOf(std::string_view zone, int64_t wall_as_utc);

/// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate CivilFromDays(int64_t days);
bool IsValidDate(int64_t year, unsigned month, unsigned day);

/// Date and time of day of the point in its own zone.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};
CivilTime ToCivil(const TimePoint& t);

/// "2024-12-31" in the point's own zone; "" for no date.
std::string FormatDay(const TimePoint& t);
/// "2024-12-31T23:59:05Z": date and time in the point's own zone, Z a fixed letter.
std::string FormatIsoZ(const TimePoint& t);
/// "31-12-2024 23:59:05" in the point's own zone.
std::string FormatReportDate(const TimePoint& t);
/// "2024-05-01 10:00:00.123456789 +0200 CEST m=+0.512345678" (the monotonic
/// part only on clock readings).
std::string FormatFull(const TimePoint& t);

/// Nanoseconds from begin to end: on the monotonic clock when both carry a
/// reading, else on the wall clock.
int64_t Elapsed(const TimePoint& begin, const TimePoint& end);

/// The run duration text: rounded to whole seconds, half up, as 1h2m3s, 4m5s,
/// 45s, 0s, 25h0m0s.
std::string DurationText(int64_t nanos);

}  // namespace kestrelsync
