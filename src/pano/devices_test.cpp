/*
 * Pins down how certificate dates and device-list answers are read, to the exact text of results
 * and errors. The date tests call ReadCertificateDate and, where a date is accepted, compare it
 * through Show. Most decoding tests go through Decode, which joins the table's rows and the
 * captured log into one list, so that one comparison catches a wrong field, a missing device and
 * an unexpected log line alike. Abbreviations are resolved against the process's local zone, so a
 * test whose expected dates depend on it holds a ScopedZone while it reads and formats.
 */
#include "pano/devices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error_text_test.hpp"
#include "core/limits.hpp"
#include "pano/logged_lines_test.hpp"

namespace kestrelsync::pano {
namespace {

using kestrelsync::testing::ErrorText;
using kestrelsync::testing::ValueOr;
using testing::LoggedLines;

// Switches the process's local zone for the life of the guard.
class ScopedZone {
 public:
  // The old value is copied into a string before setenv, because the pointer getenv returns may
  // stop being valid once the variable changes. TZ belongs to the whole process, so two guards
  // must end in the reverse order of their making, and no other thread should be using the
  // environment meanwhile.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    // Kept apart from old_ because an empty TZ and an absent one both leave old_ empty, yet the C
    // library reads them differently. The destructor needs to know which to put back.
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r, for one, is not required to notice a changed
    // variable by itself.
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this second call the library could go on using the guard's zone after the variable
    // is restored, and later tests would depend on the order they run in.
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The instant in UTC, then how the point shows itself.
std::string Show(const Result<TimePoint>& read) {
  // A failed read becomes text too, so an unexpected error appears in the comparison and the
  // missing value is not dereferenced.
  if (!read.ok()) return "ERROR " + read.error();
  // Only the copy is relabelled as UTC; the instant itself is untouched and *read keeps its own
  // zone for the second half. With Paris as local zone, "2024/07/15 10:00:00 CET" is 09:00:00Z on
  // the left and 11:00:00 +0200 CEST on the right, so a wrong offset and a wrong display zone show
  // up separately.
  TimePoint utc = *read;
  utc.offset = 0;
  utc.zone = "UTC";
  return FormatIsoZ(utc) + " = " + FormatFull(*read);
}

// The same abbreviation is tried under several local zones, since its meaning depends on them. CDT
// read in Chicago is five hours behind, so 10:44:29 becomes 15:44:29Z; read in Paris, which does
// not use it, it keeps its name at offset zero and stays 10:44:29Z. The fraction rows show that a
// comma works like a point and that digits past the ninth are dropped: 1234567891 is shown as
// .123456789.
TEST(ReadCertificateDate, ResolvesZoneAbbreviations) {
  struct Case {
    const char* tz;
    const char* text;
    const char* want;
  } cases[] = {
      {"Europe/Paris", "2024/01/15 10:00:00 CET",
       "2024-01-15T09:00:00Z = 2024-01-15 10:00:00 +0100 CET"},
      {"Europe/Paris", "2024/07/15 10:00:00 CEST",
       "2024-07-15T08:00:00Z = 2024-07-15 10:00:00 +0200 CEST"},
      // Written with the abbreviation not in effect at that date: its offset
      // still counts, and the point shows in the local zone.
      {"Europe/Paris", "2024/07/15 10:00:00 CET",
       "2024-07-15T09:00:00Z = 2024-07-15 11:00:00 +0200 CEST"},
      {"Europe/Paris", "2024/01/15 10:00:00 CEST",
       "2024-01-15T08:00:00Z = 2024-01-15 09:00:00 +0100 CET"},
      {"Europe/Paris", "2025/03/14 09:26:53 GMT",
       "2025-03-14T09:26:53Z = 2025-03-14 09:26:53 +0000 GMT"},
      {"Europe/Paris", "2024/05/05 10:44:29 CDT",
       "2024-05-05T10:44:29Z = 2024-05-05 10:44:29 +0000 CDT"},
      {"Europe/Paris", "2024/05/05 10:44:29 UTC",
       "2024-05-05T10:44:29Z = 2024-05-05 10:44:29 +0000 UTC"},
      {"Europe/Paris", "2024/05/05 10:44:29 ACWST",
       "2024-05-05T10:44:29Z = 2024-05-05 10:44:29 +0000 ACWST"},
      {"Europe/Paris", "2024/05/05 10:44:29 AEST",
       "2024-05-05T10:44:29Z = 2024-05-05 10:44:29 +0000 AEST"},
      {"America/Chicago", "2024/05/05 10:44:29 CDT",
       "2024-05-05T15:44:29Z = 2024-05-05 10:44:29 -0500 CDT"},
      {"America/Chicago", "2024/12/05 10:44:29 CST",
       "2024-12-05T16:44:29Z = 2024-12-05 10:44:29 -0600 CST"},
      {"Europe/London", "2024/01/15 10:00:00 GMT",
       "2024-01-15T10:00:00Z = 2024-01-15 10:00:00 +0000 GMT"},
      {"Europe/London", "2024/07/15 10:00:00 GMT",
       "2024-07-15T10:00:00Z = 2024-07-15 11:00:00 +0100 BST"},
      {"UTC", "2024/07/15 10:00:00 GMT", "2024-07-15T10:00:00Z = 2024-07-15 10:00:00 +0000 GMT"},
      {"UTC", "2024/07/15 10:00:00 UTC", "2024-07-15T10:00:00Z = 2024-07-15 10:00:00 +0000 UTC"},
      {"UTC", "2025/03/14 9:26:53.25 GMT",
       "2025-03-14T09:26:53Z = 2025-03-14 09:26:53.25 +0000 GMT"},
      {"UTC", "2025/03/14   09:26:53,1234567891   GMT",
       "2025-03-14T09:26:53Z = 2025-03-14 09:26:53.123456789 +0000 GMT"},
      {"UTC", "2024/02/29 23:59:59 GMT", "2024-02-29T23:59:59Z = 2024-02-29 23:59:59 +0000 GMT"},
  };
  for (const Case& c : cases) {
    // Made inside the loop so that each row has its own zone and the previous one is undone before
    // the next is set.
    ScopedZone zone(c.tz);
    EXPECT_EQ(c.want, Show(ReadCertificateDate(c.text))) << c.tz << " " << c.text;
  }
}

// Errors of shape quote the whole input, then the text left where reading stopped, then the
// element expected there. For "009:26:53" the hour takes two digits, "00", so the remainder begins
// with "9:26:53" where a colon is due. A date of the right shape but with an impossible value
// names only the field: 2025/02/29 is refused, while the test above accepts 2024/02/29, a leap
// day.
TEST(ReadCertificateDate, RefusesOtherShapes) {
  ScopedZone zone("Europe/Paris");
  // Kept apart because only the shape errors end with this reminder; the range and extra-text
  // errors do not.
  const std::string form = " (the form is \"YYYY/MM/DD hh:mm:ss ZONE\")";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"n/a", "parsing time \"n/a\": cannot parse \"n/a\" as \"YYYY\"" + form},
      {"N/A", "parsing time \"N/A\": cannot parse \"N/A\" as \"YYYY\"" + form},
      {"2025-03-14 09:26:53 GMT",
       "parsing time \"2025-03-14 09:26:53 GMT\": cannot parse \"-03-14 09:26:53 GMT\" as \"/\"" +
           form},
      {"2025/3/14 09:26:53 GMT",
       "parsing time \"2025/3/14 09:26:53 GMT\": cannot parse \"3/14 09:26:53 GMT\" as \"MM\"" +
           form},
      {"2025/03/14T09:26:53 GMT",
       "parsing time \"2025/03/14T09:26:53 GMT\": cannot parse \"T09:26:53 GMT\" as \" \"" + form},
      {"2025/03/14 009:26:53 GMT",
       "parsing time \"2025/03/14 009:26:53 GMT\": cannot parse \"9:26:53 GMT\" as \":\"" + form},
      {"2025/03/14 09:26 GMT",
       "parsing time \"2025/03/14 09:26 GMT\": cannot parse \" GMT\" as \":\"" + form},
      {"2025/03/14 09:26:53",
       "parsing time \"2025/03/14 09:26:53\": cannot parse \"\" as \" \"" + form},
      {"2025/03/14 09:26:53 Cdt",
       "parsing time \"2025/03/14 09:26:53 Cdt\": cannot parse \"Cdt\" as \"ZONE\"" + form},
      {"2025/03/14 09:26:53 ABCD",
       "parsing time \"2025/03/14 09:26:53 ABCD\": cannot parse \"ABCD\" as \"ZONE\"" + form},
      {"2025/03/14 09:26:53 ABCDEF",
       "parsing time \"2025/03/14 09:26:53 ABCDEF\": cannot parse \"ABCDEF\" as \"ZONE\"" + form},
      {"2025/03/14 09:26:53 +0100",
       "parsing time \"2025/03/14 09:26:53 +0100\": cannot parse \"+0100\" as \"ZONE\"" + form},
      {"2025/03/14 09:26:53 GMT+2",
       "parsing time \"2025/03/14 09:26:53 GMT+2\": extra text after the zone: \"+2\""},
      {"2025/03/14 09:26:53 GMT ",
       "parsing time \"2025/03/14 09:26:53 GMT \": extra text after the zone: \" \""},
      {"2025/13/14 09:26:53 GMT", "parsing time \"2025/13/14 09:26:53 GMT\": month out of range"},
      {"2025/00/14 09:26:53 GMT", "parsing time \"2025/00/14 09:26:53 GMT\": month out of range"},
      {"2025/02/29 09:26:53 GMT", "parsing time \"2025/02/29 09:26:53 GMT\": day out of range"},
      {"2025/04/31 09:26:53 GMT", "parsing time \"2025/04/31 09:26:53 GMT\": day out of range"},
      {"2025/03/14 24:00:00 GMT", "parsing time \"2025/03/14 24:00:00 GMT\": hour out of range"},
      {"2025/03/14 09:60:00 GMT", "parsing time \"2025/03/14 09:60:00 GMT\": minute out of range"},
      {"2025/03/14 09:26:60 GMT", "parsing time \"2025/03/14 09:26:60 GMT\": second out of range"},
  };
  for (const Case& c : cases) {
    Result<TimePoint> read = ReadCertificateDate(c.text);
    // EXPECT rather than ASSERT, so one row that fails does not hide the results of those after
    // it.
    EXPECT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(c.want, ErrorText(read)) << c.text;
  }
}

// Decodes the answer with the log captured: one line per device of the
// table, sorted, then the log lines.
std::vector<std::string> Decode(std::string_view answer) {
  std::optional<DeviceTable> table;
  // The table leaves the lambda by reference because LoggedLines already uses its return value for
  // the captured lines.
  std::vector<std::string> logged = LoggedLines([&] { table = ValueOr(DecodeDevices(answer)); });
  std::vector<std::string> out;
  if (!table) {
    // Marks a refusal. An empty table adds no line at all, so the two outcomes cannot be confused.
    out.push_back("no table");
  } else {
    // The table key is printed in brackets next to the summary's own Serial, so a device filed
    // under the wrong key would show.
    for (const auto& [serial, s] : *table) {
      const SummaryVersions& v = s.Versions;
      // Bars separate the fields, and commas separate the ten versions and then the two Ha values.
      // A false flag prints as "-" and a missing date as nothing, so every field keeps its
      // position even for an empty entry.
      out.push_back(fmt::format(
          "[{}] {}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{},{},{},{},{},{},{},{},{},{}|{},{}", serial,
          s.Serial, s.Connected ? "connected" : "-", s.Hostname, s.IpAddress, s.Uptime, s.Model,
          s.Family, s.SlotCount, s.Tag, s.CertificateValid ? "valid" : "-",
          s.CertificateExpiryDate.IsNoDate() ? "" : FormatFull(s.CertificateExpiryDate), v.Sw,
          v.App, v.Av, v.DeviceDictionary, v.WildfireVersion, v.ThreatVersion,
          v.URLFilteringVersion, v.LogdbVersion, v.VpnclientPackageVersion,
          v.GlobalProtectClientPackageVersion, s.Ha.State, s.Ha.Peer));
    }
    // Sorting makes the expected lists independent of the table's iteration order. It compares
    // whole lines, which puts "[]" after "[D]", because a closing bracket sorts after the capital
    // letters.
    std::sort(out.begin(), out.end());
  }
  // Added after the sort, so the log lines keep the order in which they were captured.
  out.insert(out.end(), logged.begin(), logged.end());
  return out;
}

TEST(DecodeDevices, FillsEverySummaryField) {
  ScopedZone zone("UTC");
  // Several elements are decoys: certificate-expiry holds a different date from
  // device-cert-expiry-date, and the serial nested under vsys must not replace the entry's own,
  // nor may the peer's, which belongs in Ha.Peer. The sample also checks that an escaped ampersand
  // is decoded and that blanks around the slot count are dropped.
  const char* answer = R"(<?xml version="1.0" encoding="utf-8"?>
<response status = 'success'><result><devices>
  <entry name="0011">
    <global-protect-client-package-version>6.0.0</global-protect-client-package-version>
    <serial>0011</serial><connected>yes</connected><unsupported-version>no</unsupported-version>
    <hostname>fw-a &amp; b</hostname><ip-address>10.0.0.1</ip-address><uptime>12 days</uptime>
    <model>PA-440</model><family>400</family><slot-count> 1 </slot-count><tag/>
    <certificate-expiry>2020/01/01 00:00:00 GMT</certificate-expiry>
    <device-cert-present>Valid</device-cert-present>
    <device-cert-expiry-date>2025/03/14 09:26:53 GMT</device-cert-expiry-date>
    <sw-version>11.1.2</sw-version><app-version>8800-1</app-version><av-version>4900</av-version>
    <device-dictionary-version>150-500</device-dictionary-version>
    <wildfire-version>900</wildfire-version><threat-version>8800-2</threat-version>
    <url-db>paloaltonetworks</url-db><url-filtering-version>2024</url-filtering-version>
    <logdb-version>11.1.0</logdb-version><vpnclient-package-version/>
    <ha><state>active</state><peer><serial>0012</serial></peer></ha>
    <vsys><entry name="vsys1"><serial>not this one</serial></entry></vsys>
  </entry>
</devices></result></response>)";
  // The versions follow the order of Decode's format, not that of the XML: the GlobalProtect
  // client version comes first in the answer and last here. The empty vpnclient element leaves
  // nothing between its two commas.
  EXPECT_EQ((std::vector<std::string>{
                "[0011] 0011|connected|fw-a & b|10.0.0.1|12 days|PA-440|400|1||valid|"
                "2025-03-14 09:26:53 +0000 GMT|11.1.2,8800-1,4900,150-500,900,8800-2,2024,"
                "11.1.0,,6.0.0|active,0012"}),
            Decode(answer));
}

TEST(DecodeDevices, ExactMatchesDuplicatesAndDates) {
  // CEST gives +0200 only where the local zone uses it; under a zone that does not, device D would
  // show +0000.
  ScopedZone zone("Europe/Paris");
  // Seven entries give five rows. The second A replaces the first, and the two entries without a
  // serial share the empty key, so the bare one wins; the date error of the replaced entry is
  // logged all the same. Flags match exactly, so "Yes", " yes" and "Valid " all count as false.
  // "N/A" means no date and is silent, whereas "n/a" is logged as unreadable. An empty slot-count
  // gives 0, and "+7" is read as 7.
  const char* answer = R"(<response><result><devices>
    <entry><serial>A</serial><hostname>first</hostname></entry>
    <entry><serial>B</serial><connected>Yes</connected><device-cert-present>valid</device-cert-present>
      <device-cert-expiry-date>N/A</device-cert-expiry-date></entry>
    <entry><serial>C</serial><connected> yes</connected><device-cert-present>Valid </device-cert-present>
      <device-cert-expiry-date>n/a</device-cert-expiry-date><slot-count></slot-count></entry>
    <entry><serial>D</serial><connected>yes </connected>
      <device-cert-expiry-date>2024/07/15 10:00:00 CEST</device-cert-expiry-date><slot-count>-2</slot-count></entry>
    <entry><serial>A</serial><hostname>second</hostname><slot-count>+7</slot-count></entry>
    <entry><hostname>no serial</hostname><device-cert-expiry-date>2024/13/01 10:00:00 UTC</device-cert-expiry-date></entry>
    <entry/>
  </devices></result></response>)";
  // One expected line is written in two pieces.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  EXPECT_EQ((std::vector<std::string>{
                "[A] A|-|second|||||7||-||,,,,,,,,,|,",
                "[B] B|-||||||0||-||,,,,,,,,,|,",
                "[C] C|-||||||0||-||,,,,,,,,,|,",
                "[D] D|-||||||-2||-|2024-07-15 10:00:00 +0200 CEST|,,,,,,,,,|,",
                "[] |-||||||0||-||,,,,,,,,,|,",
                "[ERRO] parsing time \"n/a\": cannot parse \"n/a\" as \"YYYY\" (the form is "
                "\"YYYY/MM/DD hh:mm:ss ZONE\")",
                "[ERRO] parsing time \"2024/13/01 10:00:00 UTC\": month out of range",
            }),
            Decode(answer));
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

// A missing devices element is treated like an empty one: both succeed and log nothing.
TEST(DecodeDevices, EmptyListsGiveAnEmptyTable) {
  for (const char* answer : {"<response><result><devices></devices></result></response>",
                             "<response><result/></response>"}) {
    EXPECT_EQ(std::vector<std::string>{}, Decode(answer)) << answer;
  }
}

// An error answer is a refusal, not a list of no firewall.
TEST(DecodeDevices, ErrorAnswersGiveNoTable) {
  EXPECT_EQ((std::vector<std::string>{"no table", "[ERRO] refused (status=\"error\"): denied"}),
            Decode("<response status=\"error\"><msg>denied</msg></response>"));
  // With no message to quote, the line ends after the status. The result element does not turn the
  // answer into an empty list.
  EXPECT_EQ((std::vector<std::string>{"no table", "[ERRO] refused (status=\"error\")"}),
            Decode("<response status=\"error\"><result/></response>"));
}

TEST(DecodeDevices, RefusedAnswersGiveNoTableAndNoDateLines) {
  // This date would be logged if the answer were accepted. It stands before the fault in the rows
  // that use it, so their single expected line shows that date errors are not logged before the
  // whole answer has been accepted. Its length also counts: 27 characters of opening tags, 87 here
  // and 30 of closing tags put the stray element at column 145.
  const std::string bad_date =
      "<entry><serial>A</serial><device-cert-expiry-date>n/a</device-cert-expiry-date></entry>";
  // One bad slot count refuses the whole list, unlike a bad date. A count holding only a blank is
  // refused as "", though a truly empty element is accepted as 0 in the test above.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  struct Case {
    std::string answer;
    const char* logged;
  } cases[] = {
      {"<response><result><devices>" + bad_date +
           "<entry><serial>B</serial><slot-count>two</slot-count></entry>"
           "</devices></result></response>",
       "[ERRO] device list refused: slot-count of device \"B\": not a whole number: \"two\""},
      {"<response><result><devices><entry><slot-count> </slot-count></entry></devices></result>"
       "</response>",
       "[ERRO] device list refused: slot-count of device \"\": not a whole number: \"\""},
      {"<response><result><devices><entry><slot-count>1.5</slot-count></entry></devices></result>"
       "</response>",
       "[ERRO] device list refused: slot-count of device \"\": not a whole number: \"1.5\""},
      {"<response><result><devices><entry><slot-count>9223372036854775808</slot-count></entry>"
       "</devices></result></response>",
       "[ERRO] device list refused: slot-count of device \"\": whole number out of range: "
       "\"9223372036854775808\""},
      {"<response><result><devices>" + bad_date + "</devices></result></response><x/>",
       "[ERRO] XML syntax error on line 1, column 145: junk after document element"},
      {"<?xml version='1.0' encoding='latin1'?><response/>",
       "[ERRO] XML document refused: it declares the encoding \"latin1\", only UTF-8 is read"},
      {"<error>nope</error>",
       "[ERRO] XML document refused: root element <error>, expected <response>"},
      {"<response><result><devices><entry><serial>&bogus;</serial></entry></devices></result>"
       "</response>",
       "[ERRO] XML syntax error on line 1, column 43: undefined entity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((std::vector<std::string>{"no table", c.logged}), Decode(c.answer)) << c.answer;
  }
}

// Every entry read is kept until the run ends: a list longer than the limit
// is refused whole, one at the limit is read whole.
TEST(DecodeDevices, EntryCountBound) {
  // Each entry has its own serial because duplicates would merge, and the table's size would no
  // longer equal the number of entries sent.
  auto list = [](size_t entries) {
    std::string answer = "<response><result><devices>";
    for (size_t i = 0; i < entries; ++i) {
      answer += "<entry><serial>" + std::to_string(i) + "</serial></entry>";
    }
    return answer + "</devices></result></response>";
  };
  std::optional<DeviceTable> table;
  std::vector<std::string> logged =
      LoggedLines([&] { table = ValueOr(DecodeDevices(list(limits::kMaxListEntries))); });
  // ASSERT stops the test here, since the next check dereferences the table.
  ASSERT_TRUE(table);
  EXPECT_EQ(limits::kMaxListEntries, table->size());
  EXPECT_EQ(std::vector<std::string>{}, logged);
  // The expected text spells out the number, so a change to kMaxListEntries has to be made here as
  // well.
  EXPECT_EQ((std::vector<std::string>{
                "no table", "[ERRO] device list refused: more than 50000 entries, the limit"}),
            Decode(list(limits::kMaxListEntries + 1)));
}

TEST(DecodeDevices, SlotCountBounds) {
  // The two ends of the signed 64-bit range, both of which must be accepted.
  for (const char* slots : {"9223372036854775807", "-9223372036854775808"}) {
    std::optional<DeviceTable> table =
        ValueOr(DecodeDevices(std::string("<response><result><devices><entry><slot-count>") +
                              slots + "</slot-count></entry></devices></result></response>"));
    ASSERT_TRUE(table) << slots;
    // The entry has no serial, so it is found under the empty key. Comparing as text shows that no
    // digit or sign was lost on the way.
    EXPECT_EQ(slots, std::to_string(table->at("").SlotCount));
  }
}

}  // namespace
}  // namespace kestrelsync::pano
