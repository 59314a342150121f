/*
 * Checks the expiry date reader and the licence-list decoder together with the lines they log,
 * because a date that cannot be read leaves its trace in the log and not in the returned value.
 * LoggedLines runs a call and hands back what it logged. Decode renders a whole decoded answer,
 * devices first and log lines after, as a list of strings that the tests compare in one piece.
 */
#include "pano/licenses.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error_text_test.hpp"
#include "pano/logged_lines_test.hpp"

namespace kestrelsync::pano {
namespace {

using kestrelsync::testing::ValueOr;
using testing::LoggedLines;

// Texts outside the plain M/D/YYYY form go through the general reader, which rewrites a month or
// day below ten with one leading zero. So "+4" becomes "04" and "007" becomes "07", while "-1"
// becomes "0-1" and fails as a month. "010" reads as ten and stays as written, so its third
// character stands where the slash belongs. The messages quote this rewritten text, not the raw
// one.
TEST(ParseExpiryDate, ReadsMonthDayYear) {
  struct Case {
    const char* raw;
    const char* want;  // the day, "" for no date
    // The one line expected in the log, "" for none.
    const char* logged;
  } cases[] = {
      {"4/5/2025", "2025-04-05", ""},
      {"12/31/2025", "2025-12-31", ""},
      {"04/05/2025", "2025-04-05", ""},
      {"+4/5/2025", "2025-04-05", ""},
      {"007/5/2025", "2025-07-05", ""},
      {"2/29/2024", "2024-02-29", ""},
      {"", "", ""},
      {"2/30/2024", "", "[ERRO] parsing time \"02/30/2024\": day out of range"},
      {"2/29/2025", "", "[ERRO] parsing time \"02/29/2025\": day out of range"},
      {"31/12/2025", "", "[ERRO] parsing time \"31/12/2025\": month out of range"},
      {"0/5/2025", "", "[ERRO] parsing time \"00/05/2025\": month out of range"},
      {"4/0/2025", "", "[ERRO] parsing time \"04/00/2025\": day out of range"},
      {"-1/5/2025", "",
       "[ERRO] parsing time \"0-1/05/2025\": cannot parse \"0-1/05/2025\" as \"MM\" (the form is "
       "\"MM/DD/YYYY\")"},
      {"010/5/2025", "",
       "[ERRO] parsing time \"010/05/2025\": cannot parse \"0/05/2025\" as \"/\" (the form is "
       "\"MM/DD/YYYY\")"},
      {"4/5/25", "",
       "[ERRO] parsing time \"04/05/25\": cannot parse \"25\" as \"YYYY\" (the form is "
       "\"MM/DD/YYYY\")"},
      {"4/5/20250", "", "[ERRO] parsing time \"04/05/20250\": extra text after the year: \"0\""},
      {"4/5/2025 ", "", "[ERRO] parsing time \"04/05/2025 \": extra text after the year: \" \""},
      {"4/5/2025/", "", "[ERRO] date malformed : '4/5/2025/'"},
      {"2025-04-05", "", "[ERRO] date malformed : '2025-04-05'"},
      {"Never", "", "[ERRO] date malformed : 'Never'"},
      {"//", "", "[ERRO] not a whole number: \"\""},
      {" 4/5/2025", "", "[ERRO] not a whole number: \" 4\""},
      {"4/x5/2025", "", "[ERRO] not a whole number: \"x5\""},
      {"4/+/2025", "", "[ERRO] not a whole number: \"+\""},
      {"99999999999999999999/1/2025", "",
       "[ERRO] whole number out of range: \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    TimePoint got;
    std::vector<std::string> lines = LoggedLines([&] { got = parseExpiryDate(c.raw); });
    EXPECT_EQ(c.want, FormatDay(got)) << c.raw;
    // Holds for failed readings too, which return a default TimePoint.
    EXPECT_EQ(0, got.offset) << c.raw;
    // A real day must fall on midnight UTC; nothing is asked of the instant that stands for no
    // date.
    if (*c.want != '\0') {
      EXPECT_EQ(0, got.unix_seconds % 86400) << c.raw;
    }
    // Comparing the whole list also catches a second line, or any line at all where the reading
    // should be silent.
    EXPECT_EQ(*c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}, lines)
        << c.raw;
  }
}

// Decodes the answer with the log captured: the serials with their details,
// one line per device, then the log lines.
std::vector<std::string> Decode(std::string_view answer) {
  // Stays empty when the answer is refused, which keeps a refusal apart from a table without
  // devices.
  std::optional<LicenseTable> table;
  std::vector<std::string> out = LoggedLines([&] { table = ValueOr(DecodeLicenses(answer)); });
  if (!table) {
    // Goes ahead of the log lines, so a refusal reads as "no table" followed by its error.
    out.insert(out.begin(), "no table");
    return out;
  }
  std::vector<std::string> devices;
  for (const auto& [serial, info] : *table) {
    // Prints the key and the record's own Serial side by side, so a mismatch would show. For a
    // device without a serial both are empty, which leaves two blanks after "[]".
    std::string line = fmt::format("[{}] {} {}:", serial, info.Serial, info.DeviceName);
    for (const LicenseDetail& d : info.Details) {
      line += fmt::format(" ({}|{}|{}|{}|{})", d.Name, d.Type, d.Description,
                          d.Expired ? "expired" : "valid", FormatDay(d.ExpiryDate));
    }
    devices.push_back(line);
  }
  // The table is unordered, so the device lines are sorted to make the result repeatable; "[0022]"
  // comes before "[]" because '0' sorts before ']'. The log lines are added afterwards, unsorted,
  // because their order is part of what is checked.
  std::sort(devices.begin(), devices.end());
  devices.insert(devices.end(), out.begin(), out.end());
  return devices;
}

// An empty warning element leaves a licence valid, but a single blank in it counts as a warning
// and marks it expired. A bad date costs a licence its date, not its place in the list. The second
// 0022 entry replaces the first, and a device without a serial is kept under the empty key. Threat
// shows no description, so nothing carries over from Premium before it.
TEST(DecodeLicenses, BuildsOneRecordPerSerial) {
  const char* answer = R"(<?xml version="1.0" encoding="UTF-8"?>
<response status = 'success'><result><devices>
  <entry name="0011">
    <devicename>fw-a</devicename><serial-no>0011</serial-no><vsys/>
    <licenses>
      <entry name="Premium"><feature-description>Support</feature-description><type>SUP</type>
        <expiry-date>4/5/2025</expiry-date><warning/><issued>x</issued></entry>
      <entry name="Threat"><type>THR</type><expiry-date>31/12/2025</expiry-date>
        <warning> </warning></entry>
      <entry name="Never"><expiry-date>Never</expiry-date><warning></warning></entry>
    </licenses>
  </entry>
  <entry><serial-no>0022</serial-no><devicename>old</devicename></entry>
  <entry><serial-no>0022</serial-no><devicename>new</devicename><licenses/></entry>
  <entry><devicename>no serial</devicename></entry>
</devices></result></response>)";
  // One expected line is written in two pieces.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  EXPECT_EQ((std::vector<std::string>{
                "[0011] 0011 fw-a: (Premium|SUP|Support|valid|2025-04-05) (Threat|THR||expired|) "
                "(Never|||valid|)",
                "[0022] 0022 new:",
                "[]  no serial:",
                "[ERRO] parsing time \"31/12/2025\": month out of range",
                "[ERRO] date malformed : 'Never'",
            }),
            Decode(answer));
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

// An empty result here means that a table was decoded and nothing was logged; a refusal would have
// put "no table" in the list.
TEST(DecodeLicenses, EmptyListsGiveAnEmptyTable) {
  for (const char* answer : {"<response><result><devices/></result></response>"}) {
    EXPECT_EQ(std::vector<std::string>{}, Decode(answer)) << answer;
  }
}

// An error answer is a refusal, not a list of no firewall.
TEST(DecodeLicenses, ErrorAnswersGiveNoTable) {
  EXPECT_EQ((std::vector<std::string>{"no table", "[ERRO] refused (status=\"error\"): denied"}),
            Decode("<response status=\"error\"><msg>denied</msg></response>"));
}

// Date errors are held back while the answer is read, so an answer that fails later logs its own
// error alone. In the last case the first document fills 171 characters of a single line, which
// puts the second root element at column 172.
TEST(DecodeLicenses, RefusedAnswersGiveNoTableAndNoDateLines) {
  struct Case {
    const char* answer;
    const char* logged;
  } cases[] = {
      {"", "[ERRO] XML syntax error on line 1, column 1: no element found"},
      {"<html><body>Forbidden</body></html>",
       "[ERRO] XML document refused: root element <html>, expected <response>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><response/>",
       "[ERRO] XML document refused: it declares the encoding \"ISO-8859-1\", only UTF-8 is read"},
      // The bad date comes before the syntax error: it is not reported.
      {"<response><result><devices><entry><serial-no>1</serial-no><licenses><entry name='a'>"
       "<expiry-date>bad</expiry-date></entry></licenses></entry></devices></result>"
       "</response><response/>",
       "[ERRO] XML syntax error on line 1, column 172: junk after document element"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((std::vector<std::string>{"no table", c.logged}), Decode(c.answer)) << c.answer;
  }
}

}  // namespace
}  // namespace kestrelsync::pano
