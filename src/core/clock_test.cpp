/*
 * Checks how durations and points in time become text, how a zone abbreviation gives an offset,
 * and how civil dates map to day counts. Several tests loop over tables of fixed inputs and stream
 * the input into the failure message, so that a failing row can be told apart. The formatting
 * tests fill in a TimePoint by hand and so name their own offset. The tests that ask about the
 * local zone set TZ and call tzset() first.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>

#include "testkit/test_server.hpp"

namespace kestrelsync {
namespace {

// Rounding has to carry into the larger units: 59.5 s becomes 60 s and reads "1m0s", while 59.4 s
// stays "59s". Hours are the largest unit, so 25 hours do not turn into a day.
TEST(DurationText, RoundsHalfUpToWholeSeconds) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {kSecond / 2 - 1, "0s"},
      {kSecond / 2, "1s"},
      {45 * kSecond, "45s"},
      {59 * kSecond + 400'000'000, "59s"},
      {59 * kSecond + 500'000'000, "1m0s"},
      {kSecond * 4 * 60 + 5 * kSecond, "4m5s"},
      {3600 * kSecond, "1h0m0s"},
      {3723 * kSecond, "1h2m3s"},
      {kSecond * 25 * 3600, "25h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, DurationText(c.nanos)) << c.nanos;
}

TEST(TimePoint, NoDateIsEarlierThanAnyDateAndEqualToItself) {
  TimePoint no_date, other_zone_no_date, y2000;
  // Only offset and zone change here, so the checks below show that neither takes part in the
  // no-date test or in the ordering.
  other_zone_no_date.offset = 3600;
  other_zone_no_date.zone = "CET";
  y2000.unix_seconds = 946684800;
  EXPECT_TRUE(no_date.IsNoDate());
  EXPECT_TRUE(other_zone_no_date.IsNoDate());
  EXPECT_LT(no_date, y2000);
  EXPECT_FALSE(no_date < other_zone_no_date);
  EXPECT_FALSE(other_zone_no_date < no_date);
  EXPECT_EQ("", FormatDay(no_date));
}

TEST(TimePoint, FormatsInItsOwnZone) {
  TimePoint t;
  t.unix_seconds = 1735685945;  // 2024-12-31T22:59:05Z, 23:59:05 at +0100
  t.offset = 3600;
  t.zone = "CET";
  EXPECT_EQ("2024-12-31", FormatDay(t));
  // The offset is applied in this form too: the text before the Z is the wall clock at +0100.
  EXPECT_EQ("2024-12-31T23:59:05Z", FormatIsoZ(t));
  EXPECT_EQ("31-12-2024 23:59:05", FormatReportDate(t));
}

// Years are padded to four characters, and a minus sign counts as one of them ("-001"), while year
// 10000 simply grows wider. The last row lies one second before year 0, so the split into day and
// time must round down, not towards zero.
TEST(TimePoint, DayAndIsoFormsHoldForEveryYear) {
  struct Case {
    int64_t unix_seconds;
    const char* day;
    const char* iso;
  } cases[] = {
      {0, "1970-01-01", "1970-01-01T00:00:00Z"},
      {951782399, "2000-02-28", "2000-02-28T23:59:59Z"},
      {-62135510400, "0001-01-02", "0001-01-02T00:00:00Z"},
      {-62162121600, "0000-02-29", "0000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31", "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01", "10000-01-01T00:00:00Z"},
      {-62167219201, "-001-12-31", "-001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    TimePoint t;
    t.unix_seconds = c.unix_seconds;
    EXPECT_EQ(c.day, FormatDay(t)) << c.unix_seconds;
    EXPECT_EQ(c.iso, FormatIsoZ(t)) << c.unix_seconds;
  }
}

TEST(TimePoint, FullFormShowsFractionOffsetZoneAndMonotonicReading) {
  TimePoint t;
  t.unix_seconds = 1714550400;  // 2024-05-01T08:00:00Z, 10:00 at +0200
  t.offset = 7200;
  t.zone = "CEST";
  t.nanos = 123456789;
  t.has_mono = true;
  t.mono_nanos = 512345678;
  EXPECT_EQ("2024-05-01 10:00:00.123456789 +0200 CEST m=+0.512345678", FormatFull(t));
  // Trailing zeros of a fraction are dropped, so 600,000,000 ns reads ".6"; with zero nanoseconds,
  // as further down, the point goes too.
  t.nanos = 600'000'000;
  t.mono_nanos = 65'988'888'889;
  EXPECT_EQ("2024-05-01 10:00:00.6 +0200 CEST m=+65.988888889", FormatFull(t));
  t.nanos = 0;
  // A negative offset that is not a whole hour: -12600 s is -0330, which moves 08:00 UTC to 04:30.
  t.offset = -12600;
  t.zone = "NST";
  // mono_nanos still holds the earlier reading, so the flag alone must suppress the "m=" part.
  t.has_mono = false;
  EXPECT_EQ("2024-05-01 04:30:00 -0330 NST", FormatFull(t));
}

TEST(TimePoint, LocalZoneFollowsTz) {
  testkit::ScopedEnv tz("TZ", "Europe/Paris");
  tzset();
  TimePoint winter = InLocalZone(1735685945);  // 2024-12-31T22:59:05Z
  TimePoint summer = InLocalZone(1719792000);  // 2024-07-01T00:00:00Z
  EXPECT_EQ("CET", winter.zone);
  EXPECT_EQ(3600, winter.offset);
  EXPECT_EQ("31-12-2024 23:59:05", FormatReportDate(winter));
  EXPECT_EQ("CEST", summer.zone);
  EXPECT_EQ(7200, summer.offset);
}

// Zone abbreviations are read against the local zone's own history.
TEST(LocalOffsetOf, ReadsTheLocalZonesAbbreviations) {
  // 10:00 on the 15th, counted in seconds as if the wall clock were UTC, because the offset is
  // what the call has to find.
  const auto wall = [](unsigned month) { return DaysFromCivil(2024, month, 15) * 86400 + 36000; };
  struct Case {
    const char* tz;
    const char* zone;
    unsigned month;
    // Optional, because 0 is a real answer (GMT in London) and must differ from an abbreviation
    // the local zone does not know. Equal offsets are not enough: GMT is unknown under TZ=UTC.
    std::optional<int32_t> want;
  } cases[] = {
      {"Europe/Paris", "CET", 1, 3600},
      {"Europe/Paris", "CEST", 7, 7200},
      // An abbreviation not in effect at that date: the offset it stands for.
      {"Europe/Paris", "CET", 7, 3600},
      {"Europe/Paris", "CEST", 1, 7200},
      {"Europe/Paris", "CDT", 5, std::nullopt},
      {"Europe/Paris", "UTC", 5, std::nullopt},
      {"America/Chicago", "CDT", 5, -18000},
      {"America/Chicago", "CST", 12, -21600},
      {"America/Chicago", "CST", 7, -21600},
      {"Europe/London", "GMT", 1, 0},
      {"Europe/London", "BST", 7, 3600},
      {"UTC", "UTC", 7, 0},
      {"UTC", "GMT", 7, std::nullopt},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(c.want, LocalOffsetOf(c.zone, wall(c.month)))
        << c.tz << " " << c.zone << " " << c.month;
  }
  // The last row's ScopedEnv is gone by now; this makes the C library read TZ again instead of
  // keeping that row's zone.
  tzset();
}

TEST(CivilDays, RoundTripsAndValidates) {
  // The days sit on edges: 0001-01-01, the day before the epoch, the epoch, 2000-02-29 (11016),
  // 2024-12-31 and 9999-12-31.
  for (int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 20088LL, 2932896LL}) {
    CivilDate d = CivilFromDays(days);
    EXPECT_EQ(days, DaysFromCivil(d.year, d.month, d.day)) << days;
  }
  EXPECT_EQ(kNoDateUnix / 86400, DaysFromCivil(1, 1, 1));
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 2, 29));
  EXPECT_FALSE(IsValidDate(2024, 2, 30));
  // A century year is a leap year only when 400 divides it, hence 1900 fails and 2000 passes.
  EXPECT_FALSE(IsValidDate(1900, 2, 29));
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
  EXPECT_FALSE(IsValidDate(2024, 13, 1));
}

}  // namespace
}  // namespace kestrelsync
