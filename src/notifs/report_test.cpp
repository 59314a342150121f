/*
 * Pins down the wording of the report in its three forms: the connector's JSON, the workflow's
 * adaptive card and the one-line record. At builds time points from a local date and a given
 * offset, so the results don't depend on the machine's time zone. NewYearRun and ManyRenewals
 * supply the data that the cases share or vary. Plain runs come first, then the optional unchanged
 * count and renewals, up to a fleet far too large to list, and the record last.
 */
#include "notifs/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/limits.hpp"

namespace kestrelsync::notifs {
namespace {

// A point shown in a fixed zone, read from the wall clock alone.
TimePoint At(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute,
             int64_t second, int32_t nanos, int32_t offset, const char* zone) {
  TimePoint t;
  // The arguments are local time, so the offset is taken off to reach UTC: 23:59:05 at +3600 is
  // stored as 22:59:05 UTC.
  t.unix_seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset = offset;
  t.zone = zone;
  return t;
}

// The run crosses midnight of New Year in Paris and lasts 2 min 5.6 s.
Report NewYearRun() {
  Report r;
  r.AppName = "kestrelsync";
  r.CountOnExternal = 42;
  r.UpdatedSF = 40;
  r.CreatedSF = 1;
  r.ErrorCount = 1;
  r.BeginDate = At(2024, 12, 31, 23, 59, 5, 0, 3600, "CET");
  // From 23:59:05 to 00:01:10.6 is 125.6 s, which the message shows rounded to whole seconds as
  // "2m6s".
  r.EndDate = At(2025, 1, 1, 0, 1, 10, 600'000'000, 3600, "CET");
  return r;
}

TEST(ReportMessage, ComposesTitleAndText) {
  const msftTeamsMessage message = ComposeMessage(NewYearRun());
  // The literal is split after \xa2 because a hex escape takes in all hex digits that follow: the
  // "c" of "che" would become part of it. The same goes for the splits before "but" and "e"
  // further down.
  EXPECT_EQ(
      "R\xc3\xa9sum\xc3\xa9 pour la t\xc3\xa2"
      "che kestrelsync",
      message.Title);
  EXPECT_EQ(
      "Objets externes : <b>42</b></br>"
      "Objets ajout\xc3\xa9s dans Salesforce : <b>1</b></br>"
      "Objets mis \xc3\xa0 jour dans Salesforce : <b>40</b></br>"
      "Objets en erreur non synchronis\xc3\xa9s : <b>1</b></br>"
      "__________</br>"
      "Date de d\xc3\xa9"
      "but : <i>31-12-2024 23:59:05</i></br>"
      "Date de fin : <i>01-01-2025 00:01:10</i></br>"
      "Dur\xc3\xa9"
      "e : <i>2m6s</i>",
      message.Text);
}

TEST(ReportMessage, ConnectorBodyIsCompactTitleThenText) {
  EXPECT_EQ(
      "{\"title\":\"R\xc3\xa9sum\xc3\xa9 pour la t\xc3\xa2"
      "che kestrelsync\","
      "\"text\":\"Objets externes : \\u003cb\\u003e42\\u003c/b\\u003e\\u003c/br\\u003e"
      "Objets ajout\xc3\xa9s dans Salesforce : \\u003cb\\u003e1\\u003c/b\\u003e\\u003c/br\\u003e"
      "Objets mis \xc3\xa0 jour dans Salesforce : "
      "\\u003cb\\u003e40\\u003c/b\\u003e\\u003c/br\\u003e"
      "Objets en erreur non synchronis\xc3\xa9s : \\u003cb\\u003e1\\u003c/b\\u003e\\u003c/br\\u003e"
      "__________\\u003c/br\\u003e"
      "Date de d\xc3\xa9"
      "but : \\u003ci\\u003e31-12-2024 23:59:05\\u003c/i\\u003e\\u003c/br\\u003e"
      "Date de fin : \\u003ci\\u003e01-01-2025 00:01:10\\u003c/i\\u003e\\u003c/br\\u003e"
      "Dur\xc3\xa9"
      "e : \\u003ci\\u003e2m6s\\u003c/i\\u003e\"}",
      ComposeMessage(NewYearRun()).ConnectorBody());
}

TEST(ReportMessage, CountersAndDurationEdges) {
  struct Case {
    const char* name;
    int64_t begin_mono, end_mono;  // -1: no monotonic reading
    int64_t wall_seconds;          // end minus begin on the wall clock
    // The second case spans 59.4 s on the monotonic clock, which rounds down to "59s" although the
    // wall clock went back an hour. The third has 3,600 s against 7,200 s on the wall. In the
    // last, 90,000 s stay 25 hours and don't turn into days.
    const char* want_duration;
  } cases[] = {
      {"short run", -1, -1, 0, "0s"},
      {"monotonic wins over a wall clock set back", 1'000'000'000, 60'400'000'000, -3600, "59s"},
      {"monotonic wins over a wall clock set ahead", 0, 3'600'000'000'000, 7200, "1h0m0s"},
      {"wall clock without monotonic readings", -1, -1, 90'000, "25h0m0s"},
  };
  for (const auto& c : cases) {
    Report r;
    r.AppName = "kestrelsync";
    r.BeginDate = At(2024, 5, 1, 10, 0, 0, 0, 7200, "CEST");
    r.EndDate = r.BeginDate;
    // The end starts as a copy of the begin and moves on the wall clock alone; the monotonic
    // readings are set separately, so the two clocks can disagree.
    r.EndDate.unix_seconds += c.wall_seconds;
    if (c.begin_mono >= 0) {
      r.BeginDate.has_mono = r.EndDate.has_mono = true;
      r.BeginDate.mono_nanos = c.begin_mono;
      r.EndDate.mono_nanos = c.end_mono;
    }
    const msftTeamsMessage m = ComposeMessage(r);
    // The duration is the last fact, and without renewals it also closes the text.
    EXPECT_EQ(c.want_duration, m.Facts.back().value) << c.name;
    EXPECT_TRUE(m.Text.ends_with(std::string("<i>") + c.want_duration + "</i>")) << c.name;
    // Position 0 means the text opens with this line; the counters were left unset, and a zero is
    // still shown.
    EXPECT_EQ(0u, m.Text.find("Objets externes : <b>0</b></br>")) << c.name;
  }
}

TEST(ReportMessage, WorkflowBodyCarriesAnAdaptiveCard) {
  const std::string body = ComposeMessage(NewYearRun()).WorkflowBody();
  // Checked on the raw body, before parsing would undo any escapes. It catches HTML from the
  // message's text getting into the card as well as an indented, multi-line dump.
  EXPECT_EQ(std::string::npos, body.find_first_of("<>\n")) << body;
  // With false as the last argument a malformed body gives a discarded value instead of an
  // exception, so the assertion below fails and prints the body.
  const nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(message.is_object()) << body;
  EXPECT_EQ("message", message["type"]);
  ASSERT_EQ(1u, message["attachments"].size());
  const nlohmann::json& attachment = message["attachments"][0];
  EXPECT_EQ("application/vnd.microsoft.card.adaptive", attachment["contentType"]);
  // The key has to be present with a null value, not just left out. contains() comes first because
  // operator[] on a const object requires the key to exist.
  EXPECT_TRUE(attachment.contains("contentUrl") && attachment["contentUrl"].is_null());
  const nlohmann::json& card = attachment["content"];
  EXPECT_EQ("http://adaptivecards.io/schemas/adaptive-card.json", card["$schema"]);
  EXPECT_EQ("AdaptiveCard", card["type"]);
  EXPECT_EQ("1.4", card["version"]);
  // Without renewals the card holds two elements, the title block and one set of facts.
  ASSERT_EQ(2u, card["body"].size());
  // Objects compare by content, so the order of keys in the card doesn't matter here.
  EXPECT_EQ(nlohmann::json({{"type", "TextBlock"},
                            {"text", "Résumé pour la tâche kestrelsync"},
                            {"weight", "Bolder"},
                            {"size", "Medium"},
                            {"wrap", true}}),
            card["body"][0]);
  EXPECT_EQ("FactSet", card["body"][1]["type"]);
  const nlohmann::json want_facts = nlohmann::json::array({
      {{"title", "Objets externes"}, {"value", "42"}},
      {{"title", "Objets ajoutés dans Salesforce"}, {"value", "1"}},
      {{"title", "Objets mis à jour dans Salesforce"}, {"value", "40"}},
      {{"title", "Objets en erreur non synchronisés"}, {"value", "1"}},
      {{"title", "Date de début"}, {"value", "31-12-2024 23:59:05"}},
      {{"title", "Date de fin"}, {"value", "01-01-2025 00:01:10"}},
      {{"title", "Durée"}, {"value", "2m6s"}},
  });
  // Arrays compare in order, so this also fixes the sequence of the facts, created before updated.
  EXPECT_EQ(want_facts, card["body"][1]["facts"]);
}

TEST(ReportMessage, UnchangedRecordsAreALineOfTheirOwn) {
  Report r = NewYearRun();
  r.UnchangedSF = 38;
  const msftTeamsMessage m = ComposeMessage(r);
  // The unchanged line sits between the updated and the error counts, above the divider. The
  // updated count stays 40: the 38 unchanged records are not subtracted from it.
  EXPECT_NE(std::string::npos,
            m.Text.find("Objets mis \xc3\xa0 jour dans Salesforce : <b>40</b></br>"
                        "Objets inchang\xc3\xa9s, non \xc3\xa9"
                        "crits dans Salesforce : <b>38</b></br>"
                        "Objets en erreur non synchronis\xc3\xa9s : <b>1</b></br>__________</br>"))
      << m.Text;
  // The usual seven facts and the unchanged one, which comes fourth.
  ASSERT_EQ(8u, m.Facts.size());
  EXPECT_EQ("38", m.Facts[3].value);
}

// Makes renewals whose total is expiring but whose list stops at kRenewalsShown rows. Host names
// carry angle brackets to exercise the escaping, and name_bytes sets their length. Row n ends its
// serial in n and its date in 1n, so row 3 reads 01234567893 and 2025-01-13.
Renewals ManyRenewals(int64_t expiring, size_t name_bytes) {
  Renewals renewals{.days = 30, .expiring = expiring, .expired = 7, .first = {}};
  for (int64_t n = 0; n < expiring && renewals.first.size() < kRenewalsShown; ++n) {
    renewals.first.push_back({.hostname = "fw-<" + std::string(name_bytes, 'h') + ">",
                              .serial = "0123456789" + std::to_string(n),
                              .what = "support Premium",
                              .date = "2025-01-1" + std::to_string(n % 10)});
  }
  return renewals;
}

TEST(ReportMessage, RenewalsInBothKindsOfMessage) {
  Report r = NewYearRun();
  // Twelve expiring firewalls against a list of ten leave two for the "more" line; the names are
  // short enough that no cutting takes place.
  r.Renewals = ManyRenewals(12, 4);
  const msftTeamsMessage m = ComposeMessage(r);
  EXPECT_TRUE(m.Text.ends_with(
      "Dur\xc3\xa9"
      "e : <i>2m6s</i></br>__________</br>"
      "Pare-feux dont le support ou une licence expire sous 30 jours : <b>12</b></br>"
      "fw-&lt;hhhh&gt; (01234567890) : support Premium, 2025-01-10</br>"
      "fw-&lt;hhhh&gt; (01234567891) : support Premium, 2025-01-11</br>"
      "fw-&lt;hhhh&gt; (01234567892) : support Premium, 2025-01-12</br>"
      "fw-&lt;hhhh&gt; (01234567893) : support Premium, 2025-01-13</br>"
      "fw-&lt;hhhh&gt; (01234567894) : support Premium, 2025-01-14</br>"
      "fw-&lt;hhhh&gt; (01234567895) : support Premium, 2025-01-15</br>"
      "fw-&lt;hhhh&gt; (01234567896) : support Premium, 2025-01-16</br>"
      "fw-&lt;hhhh&gt; (01234567897) : support Premium, 2025-01-17</br>"
      "fw-&lt;hhhh&gt; (01234567898) : support Premium, 2025-01-18</br>"
      "fw-&lt;hhhh&gt; (01234567899) : support Premium, 2025-01-19</br>"
      "... and 2 more</br>"
      "Pare-feux dont le support ou une licence a expir\xc3\xa9 : <b>7</b>"))
      << m.Text;

  const nlohmann::json card = nlohmann::json::parse(m.WorkflowBody())["attachments"][0]["content"];
  // The title, the run's facts, then the renewals' heading, rows and "more" line, and last the
  // expired count as a heading alone.
  ASSERT_EQ(6u, card["body"].size()) << card;
  EXPECT_EQ("Pare-feux dont le support ou une licence expire sous 30 jours : 12",
            card["body"][2]["text"]);
  ASSERT_EQ(10u, card["body"][3]["facts"].size());
  // The card takes the host name with its brackets as they are, where the text above has &lt; and
  // &gt;.
  EXPECT_EQ(nlohmann::json(
                {{"title", "fw-<hhhh> (01234567890)"}, {"value", "support Premium, 2025-01-10"}}),
            card["body"][3]["facts"][0]);
  EXPECT_EQ("... and 2 more", card["body"][4]["text"]);
  EXPECT_EQ("Pare-feux dont le support ou une licence a expir\xc3\xa9 : 7",
            card["body"][5]["text"]);
}

// 5,000 firewalls expiring, with host names far longer than any real one:
// both messages still fit in what Teams takes.
TEST(ReportMessage, RenewalsOfAWholeFleetFitInOneMessage) {
  Report r = NewYearRun();
  // Each of the ten listed host names is 20,005 bytes long, so the names must be shortened before
  // the rows can fit.
  r.Renewals = ManyRenewals(5000, 20'000);
  const msftTeamsMessage m = ComposeMessage(r);
  EXPECT_LE(m.ConnectorBody().size(), limits::kMaxTeamsMessageBytes);
  EXPECT_LE(m.WorkflowBody().size(), limits::kMaxTeamsMessageBytes);
  // 4,990 left over means that all ten rows were kept: cutting the names was enough, and no row
  // had to be dropped.
  EXPECT_NE(std::string::npos, m.Text.find("... and 4990 more"));
  // The tenth name ends in the ellipsis, its closing bracket cut off, while the serial after it is
  // whole.
  EXPECT_NE(std::string::npos, m.Text.find("hhh\xe2\x80\xa6 (01234567899)"))
      << m.Text.substr(0, 2000);
}

TEST(ReportRecord, PrintsSevenFieldsInBraces) {
  Report r;
  r.AppName = "kestrelsync";
  r.CountOnExternal = 42;
  r.UpdatedSF = 40;
  r.CreatedSF = 1;
  r.ErrorCount = 1;
  // The fraction prints with trailing zeros dropped: 123,456,789 ns gives .123456789, and the
  // end's 600,000,000 ns gives .6.
  r.BeginDate = At(2024, 5, 1, 10, 0, 0, 123'456'789, 7200, "CEST");
  // With has_mono set, the reading follows the zone in seconds, so 512,345,678 ns becomes
  // m=+0.512345678.
  r.BeginDate.has_mono = true;
  r.BeginDate.mono_nanos = 512'345'678;
  r.EndDate = At(2024, 5, 1, 10, 1, 5, 600'000'000, 7200, "CEST");
  r.EndDate.has_mono = true;
  r.EndDate.mono_nanos = 65'988'888'889;
  // After the name come the external, updated, created and error counts, so 40 stands before 1.
  EXPECT_EQ(
      "{kestrelsync 42 40 1 1 2024-05-01 10:00:00.123456789 +0200 CEST m=+0.512345678 "
      "2024-05-01 10:01:05.6 +0200 CEST m=+65.988888889}",
      FormatRecord(r));
}

}  // namespace
}  // namespace kestrelsync::notifs
