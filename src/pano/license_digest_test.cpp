/*
 * Checks the two summaries that LicenseInfo draws from its Details, one of the first support
 * licence and one of all the others. Licence and Day build the entries, and Digest flattens both
 * summaries into one string, so a case is a list of licences and the line expected from it. A
 * separate test pins how a TimePoint without a date is ordered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/text_store.hpp"
#include "pano/inventory.hpp"

namespace kestrelsync::pano {
namespace {

// Midnight UTC of the day: days since 1970-01-01 times 86400 seconds, so 2000-01-01 is 10957 days,
// or 946684800. The date is not validated here.
TimePoint Day(int64_t year, unsigned month, unsigned day) {
  TimePoint t;
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400;
  return t;
}

LicenseDetail Licence(const char* name, const char* type, const TimePoint& expiry,
                      bool expired = false) {
  // A LicenseDetail holds views. The name and type point at literals, but the description is
  // joined at run time, so its text needs a store that outlives the call and the case table.
  static TextStore descriptions;
  return {.Name = name,
          .Type = type,
          .Description = descriptions.Keep(std::string("about ") + name),
          .Expired = expired,
          .ExpiryDate = expiry};
}

// The layout is name|description|day|state of the support licence, then " / ", then expired
// names|valid names|closest|farthest. The field supportType carries the licence's Name, which is
// why "Premium" and not "SUP" comes first. Without a support licence the state still reads
// "valid", the default of supportExpired.
std::string Digest(const LicenseInfo& info) {
  const SupportDigest s = info.ParseSupport();
  const OthersDigest o = info.ParseOthers();
  return std::string(s.supportType) + "|" + std::string(s.supportDescription) + "|" +
         s.supportExpirationDate + "|" + (s.supportExpired ? "expired" : "valid") + " / " +
         o.expiredList + "|" + o.validList + "|" + o.expirationClosest + "|" + o.expirationFarest;
}

TEST(LicenceDigest, Cases) {
  // Has no date, and shows as an empty text in the digest.
  const TimePoint none;
  struct Case {
    const char* name;
    std::vector<LicenseDetail> details;
    const char* want;
  } cases[] = {
      {"no licence", {}, "|||valid / |||"},
      {"support first, later other: the support date is not an expiry of the others",
       {Licence("Premium", "SUP", Day(2026, 1, 31)), Licence("Threat", "THR", Day(2025, 6, 30))},
       "Premium|about Premium|2026-01-31|valid / |Threat|2025-06-30|2025-06-30"},
      {"support first, expiring before the others",
       {Licence("Premium", "SUP", Day(2025, 1, 31), true), Licence("A", "X", Day(2025, 6, 30)),
        Licence("B", "X", Day(2026, 6, 30))},
       "Premium|about Premium|2025-01-31|expired / |A;B|2025-06-30|2026-06-30"},
      {"only support licences",
       {Licence("S1", "SUP", Day(2025, 1, 31)), Licence("S2", "SUP", Day(2027, 1, 31), true)},
       "S1|about S1|2025-01-31|valid / |||"},
      {"support without a date", {Licence("S", "SUP", none)}, "S|about S||valid / |||"},
      {"sup in lower case and SUP with a blank are other licences",
       {Licence("low", "sup", Day(2025, 3, 1)), Licence("blank", "SUP ", Day(2025, 4, 1), true)},
       "|||valid / blank|low|2025-03-01|2025-04-01"},
      {"names by state in list order",
       {Licence("A", "X", none, true), Licence("B", "X", none), Licence("C", "X", none, true)},
       "|||valid / A;C|B||"},
      {"a licence without a date does not hide the others' dates",
       {Licence("A", "X", Day(2025, 6, 30)), Licence("B", "X", none),
        Licence("C", "X", Day(2024, 1, 1))},
       "|||valid / |A;B;C|2024-01-01|2025-06-30"},
      {"first licence without a date",
       {Licence("A", "X", none), Licence("B", "X", Day(2025, 2, 1)),
        Licence("C", "X", Day(2025, 1, 1))},
       "|||valid / |A;B;C|2025-01-01|2025-02-01"},
      {"names joined as they are",
       {Licence("a;b", "X", none), Licence("", "X", none), Licence("c", "X", none)},
       "|||valid / |a;b;;c||"},
  };
  for (const Case& c : cases) {
    LicenseInfo info{.Serial = "0011", .DeviceName = "fw", .Details = c.details};
    EXPECT_EQ(c.want, Digest(info)) << c.name;
  }
}

// No date sorts first, so a plain minimum over TimePoints would pick it as the closest expiry;
// ParseOthers skips such licences before comparing. Two of them are equivalent, neither before the
// other, as a strict ordering needs.
TEST(LicenceDigest, NoDateOrdersBeforeEveryDate) {
  const TimePoint none;
  EXPECT_TRUE(none < Day(2000, 1, 1));
  EXPECT_FALSE(none < TimePoint());
  EXPECT_FALSE(TimePoint() < none);
}

}  // namespace
}  // namespace kestrelsync::pano
