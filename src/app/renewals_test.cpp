/*
 * Checks the window, the order, the two counts and the cut of the renewals list against a fixed
 * day, so the results don't depend on the clock. Expiry dates are given as offsets from that day,
 * and the tables keep the text that their string views point to.
 */
#include "app/renewals.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrelsync::app {
namespace {

constexpr int64_t kToday = 20'000;  // 2024-10-04

TimePoint Day(int64_t day) {
  TimePoint t;
  t.unix_seconds = day * 86400;
  return t;
}

pano::LicenseDetail Detail(const char* name, const char* type, int64_t offset) {
  return {.Name = name,
          .Type = type,
          .Description = {},
          .Expired = false,
          .ExpiryDate = Day(kToday + offset)};
}

TEST(Renewals, WithinTheWindowSoonestFirstExpiredApart) {
  pano::DeviceTable summaries;
  pano::LicenseTable licences;
  // The host name and the licence's device name differ in prefix, so the expected "fw-" names show
  // that the summary is preferred.
  auto add = [&](const std::string& number, std::vector<pano::LicenseDetail> details) {
    const std::string_view serial = summaries.texts.Keep(number);
    summaries[serial].Serial = serial;
    summaries[serial].Hostname = summaries.texts.Keep("fw-" + number);
    licences[serial] = {.Serial = serial,
                        .DeviceName = licences.texts.Keep("dev-" + number),
                        .Details = std::move(details)};
  };
  // Day 30 is the last one inside the window and day 31 is out, so only the support entry is named
  // for this device.
  add("01", {Detail("Premium", "SUP", 30), Detail("Threat Prevention", "SUB", 31)});
  add("02", {Detail("Premium", "SUP", 31)});                                    // after the window
  add("03", {Detail("Standard", "SUP", 0), Detail("DNS Security", "SUB", 0)});  // today
  // Counts in both totals: support ran out yesterday and the other licence ends in five days.
  add("04", {Detail("Premium", "SUP", -1), Detail("WildFire License", "SUB", 5)});
  add("05", {Detail("Premium", "SUP", 400)});
  pano::LicenseDetail no_date = Detail("SD-WAN", "SUB", 0);
  no_date.ExpiryDate = TimePoint{};
  add("06", {no_date});
  // Expired by its mark alone, as its date is 100 days ahead.
  pano::LicenseDetail marked = Detail("IoT Security", "SUB", 100);
  marked.Expired = true;
  add("07", {marked});

  const notifs::Renewals renewals = FindRenewals(summaries, licences, 30, kToday);
  EXPECT_EQ(30, renewals.days);
  // Devices 01, 03 and 04 are expiring; 04 and 07 are expired.
  EXPECT_EQ(3, renewals.expiring);
  EXPECT_EQ(2, renewals.expired);
  ASSERT_EQ(3u, renewals.first.size());
  EXPECT_EQ("fw-03", renewals.first[0].hostname);
  EXPECT_EQ("support Standard, DNS Security", renewals.first[0].what);
  EXPECT_EQ("2024-10-04", renewals.first[0].date);
  EXPECT_EQ("04", renewals.first[1].serial);
  EXPECT_EQ("WildFire License", renewals.first[1].what);
  EXPECT_EQ("support Premium", renewals.first[2].what);
  EXPECT_EQ("2024-11-03", renewals.first[2].date);
}

TEST(Renewals, ShowsTheFirstTenAndCountsTheRest) {
  pano::DeviceTable summaries;
  pano::LicenseTable licences;
  // Offsets repeat every 400 devices, from 0 to 399.
  for (int n = 0; n < 5000; ++n) {
    const std::string_view serial = summaries.texts.Keep(fmt::format("{:012}", n));
    summaries[serial].Hostname = summaries.texts.Keep(fmt::format("fw-{:04}", n));
    licences[serial] = {
        .Serial = serial, .DeviceName = {}, .Details = {Detail("Premium", "SUP", n % 400)}};
  }
  const notifs::Renewals renewals = FindRenewals(summaries, licences, 365, kToday);
  // 5000 devices make 12 full cycles with offsets 0 to 365 inside the window, 366 each, and a last
  // part of 200 that is wholly inside.
  EXPECT_EQ(12 * 366 + 200, renewals.expiring);
  ASSERT_EQ(10u, renewals.first.size());
  // Thirteen expire today: the first ten by host name.
  EXPECT_EQ("fw-0000", renewals.first[0].hostname);
  // Today's devices are 0, 400, 800 and so on, which makes 3600 the tenth.
  EXPECT_EQ("fw-3600", renewals.first[9].hostname);
}

}  // namespace
}  // namespace kestrelsync::app
