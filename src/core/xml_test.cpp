/*
 * Checks the XML stream reader in both of its forms, records handed over as trees and records
 * handed over as field events. Two helpers reduce a document to one short string, either
 * "name:serial" items or "ERROR " and the reason, so that a table of cases can hold both forms to
 * the same expected text. Other tests collect the records themselves, or a trace of events, where
 * that string would hide the detail. Where a test drives a reader directly, it feeds the document
 * first and finishes it afterwards, since an incomplete document may only show at the end.
 */
#include "core/xml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_text_test.hpp"
#include "core/xml_fields_test.hpp"

namespace kestrelsync::xml {
namespace {

using kestrelsync::testing::ErrorText;

// The first name also fixes the root element, so a document with another root is an error here. A
// record sits at level 4, which the nesting cases further down count from.
const std::vector<std::string> kEntryPath = {"response", "result", "devices", "entry"};

// Reads the document and returns the records' names and serials, one
// "name:serial" item each, or "ERROR " and the error text.
std::string Serials(std::string_view document) {
  std::string seen;
  std::string error = ErrorText(ReadDocument(document, kEntryPath, [&](const Element& record) {
    // A record adds at least its colon, so `seen` is empty only before the first one. An entry
    // without a name whose serial is 1 gives ":1".
    if (!seen.empty()) seen += ",";
    seen += record.Attribute("name") + ":" + record.Text({"serial"});
  }));
  // An error replaces whatever records were read before it. An empty result therefore means two
  // things at once: the document was accepted, and it held no record.
  return error.empty() ? seen : "ERROR " + error;
}

// The same, read as fields: the record's name attribute and its first serial.
class SerialFields : public FieldHandler {
 public:
  // Static, because the reader needs the table to outlive it. The row leaves `every` unset, so a
  // second serial in the same entry is passed over, as `Text` does on a tree.
  static constexpr Field kTable[] = {{.name = "serial", .parent = Field::kRecord}};

  void OnRecordStart(const Attributes& attributes) override {
    if (!seen.empty()) seen += ",";
    seen.append(attributes.Get("name")).append(":");
  }
  // Appends, since one text may arrive in several pieces: an entity or a child element in the
  // middle is enough to split it.
  void OnFieldText(size_t, std::string_view text) override { seen.append(text); }

  std::string seen;
};

// Must give the same string as `Serials` for the same document, error text included; the tables of
// cases compare both with one expected value.
std::string FieldSerials(std::string_view document) {
  // Declared before the reader, which is given it by reference, so it is destroyed after the
  // reader.
  SerialFields fields;
  StreamReader reader(kEntryPath, SerialFields::kTable, fields);
  Status read = reader.Feed(document);
  // Finishes only a document that fed well, so the reason reported is the one from the first
  // failing call.
  if (read.ok()) read = reader.Finish();
  return read.ok() ? fields.seen : "ERROR " + ErrorText(read);
}

// The entry under `ignored` has the right name at the wrong path, so two records are expected and
// not three.
TEST(XmlStreamReader, HandsOverEachRecordAsATree) {
  const char* document = R"(<?xml version="1.0" encoding="UTF-8"?>
<response status = 'success'><ignored><entry><serial>no</serial></entry></ignored>
  <result><devices>
    <entry name="fw1"><serial>0011</serial><empty/><ha><peer><serial>0012</serial></peer></ha>
      <note>a &amp; b &lt;c&gt; &#233;</note><unknown x="1"/></entry>
    <entry name='fw2'><ha><state>active</state></ha><serial> 0013 </serial></entry>
  </devices></result></response>)";
  // The handler copies each tree, because the reader forgets a record once the callback returns.
  std::vector<Element> records;
  std::string error = ErrorText(ReadDocument(
      document, kEntryPath, [&](const Element& record) { records.push_back(record); }));
  ASSERT_EQ("", error);
  ASSERT_EQ(2u, records.size());
  const Element& first = records[0];
  EXPECT_EQ("entry", first.name);
  EXPECT_EQ("fw1", first.Attribute("name"));
  EXPECT_EQ("", first.Attribute("missing"));
  EXPECT_EQ("0011", first.Text({"serial"}));
  EXPECT_EQ("0012", first.Text({"ha", "peer", "serial"}));
  EXPECT_EQ("", first.Text({"empty"}));
  ASSERT_NE(nullptr, first.Child("empty"));
  EXPECT_EQ(nullptr, first.Child("absent"));
  EXPECT_EQ("", first.Text({"ha", "absent", "serial"}));
  // Named and numeric references both arrive decoded: &#233; becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ("a & b <c> \xC3\xA9", first.Text({"note"}));
  EXPECT_EQ("1", first.Child("unknown")->Attribute("x"));
  // The blanks around 0013 are kept; trimming is left to the caller.
  EXPECT_EQ(" 0013 ", records[1].Text({"serial"}));
  EXPECT_EQ("active", records[1].Text({"ha", "state"}));
}

TEST(XmlStreamReader, ReadsTheSameWhenFedByteByByte) {
  const std::string document =
      "<response><result><devices><entry name=\"a\"><serial>1</serial></entry>"
      "<entry name=\"b\"><serial>2</serial></entry></devices></result></response>";
  std::string seen;
  StreamReader reader(kEntryPath, [&](const Element& record) { seen += record.Text({"serial"}); });
  // Each view covers one byte of a loop variable, so it is good only during that call. Tags and
  // names are split at every possible place, and no prefix of a good document may be reported as
  // bad.
  for (char c : document) ASSERT_EQ("", ErrorText(reader.Feed(std::string_view(&c, 1))));
  ASSERT_EQ("", ErrorText(reader.Finish()));
  EXPECT_EQ("12", seen);
}

// Elements with a prefix and elements in the default namespace are both matched by plain names in
// the path, and `xsi:type` is read back as "type".
TEST(XmlStreamReader, UsesLocalNames) {
  const char* document = R"(<?xml version="1.0" encoding="utf-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
    xmlns="urn:partner.soap.sforce.com" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <soapenv:Body><loginResponse><result><sessionId>S</sessionId>
    <userInfo xsi:type="x"><userName>u</userName></userInfo></result></loginResponse></soapenv:Body>
</soapenv:Envelope>)";
  std::vector<Element> records;
  std::string error =
      ErrorText(ReadDocument(document, {"Envelope", "Body", "loginResponse", "result"},
                             [&](const Element& record) { records.push_back(record); }));
  ASSERT_EQ("", error);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("S", records[0].Text({"sessionId"}));
  EXPECT_EQ("x", records[0].Child("userInfo")->Attribute("type"));
  EXPECT_EQ("u", records[0].Text({"userInfo", "userName"}));
}

// With a path of one empty name the root is itself the record, so `fault` is handed over when its
// end tag is read.
TEST(XmlStreamReader, AnyRootWhenTheFirstNameIsEmpty) {
  std::string seen;
  std::string error =
      ErrorText(ReadDocument("<fault><code>X</code></fault>", {""},
                             [&](const Element& record) { seen = record.Text({"code"}); }));
  EXPECT_EQ("", error);
  EXPECT_EQ("X", seen);
}

TEST(XmlStreamReader, AcceptsDocumentsWithoutRecords) {
  // The cases vary what may surround the content: a byte order mark, a final line break, comments
  // before and after the root, and the encoding name in mixed case.
  struct Case {
    const char* document;
  } cases[] = {
      {"<response status=\"error\"/>"},
      {"<response><result><devices/></result></response>"},
      {"\xEF\xBB\xBF<response>text<result>x</result></response>\n"},
      {"<?xml version='1.0' encoding='Utf-8' standalone='yes'?><response/>"},
      {"<?xml version='1.0'?><!-- note --><response/><!-- after -->"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ("", Serials(c.document)) << c.document;
    EXPECT_EQ("", FieldSerials(c.document)) << c.document;
  }
}

TEST(XmlStreamReader, RefusesDocumentsThatAreNotWellFormedOrNotUtf8) {
  // Lines and columns count from 1. `<response/>` takes 11 characters, so whatever follows it is
  // reported at column 12. For the mismatched tag the position is the name inside the end tag:
  // `<result>` fills columns 1 to 8 and `</` 9 and 10, which gives column 11.
  struct Case {
    const char* document;
    const char* want;
  } cases[] = {
      {"", "ERROR XML syntax error on line 1, column 1: no element found"},
      {"<response>", "ERROR XML syntax error on line 1, column 11: no element found"},
      {"<response/><response/>",
       "ERROR XML syntax error on line 1, column 12: junk after document element"},
      {"<response/>text",
       "ERROR XML syntax error on line 1, column 12: junk after document element"},
      {"<response>&nbsp;</response>",
       "ERROR XML syntax error on line 1, column 11: undefined entity"},
      {"<response a=\"<\"/>",
       "ERROR XML syntax error on line 1, column 14: not well-formed (invalid token)"},
      {"<response>\n<result></devices></response>",
       "ERROR XML syntax error on line 2, column 11: mismatched tag"},
      {"<x:response/>", "ERROR XML syntax error on line 1, column 1: unbound prefix"},
      {"<html><body/></html>",
       "ERROR XML document refused: root element <html>, expected <response>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><response/>",
       "ERROR XML document refused: it declares the encoding \"ISO-8859-1\", only UTF-8 is read"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><response/>",
       "ERROR XML document refused: it declares the encoding \"windows-1252\", only UTF-8 is read"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><response/>",
       "ERROR XML document refused: it declares the encoding \"UTF-16\", only UTF-8 is read"},
      {"<response>\xE9</response>",
       "ERROR XML syntax error on line 1, column 11: not well-formed (invalid token)"},
      {"<!DOCTYPE response [<!ENTITY a \"x\">]><response>&a;</response>",
       "ERROR XML document refused: a DOCTYPE declaration is not accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Serials(c.document)) << c.document;
    EXPECT_EQ(c.want, FieldSerials(c.document)) << c.document;
  }
}

TEST(XmlStreamReader, UtfSixteenBytesAreRefused) {
  // The length is given because the text holds zero bytes, at the first of which a plain C string
  // would end. The 10 bytes are the two-byte order mark and four characters of two bytes each.
  const std::string document("\xFF\xFE<\0r\0/\0>\0", 10);
  EXPECT_EQ("ERROR ", Serials(document).substr(0, 6));
}

// A field table reads what Element::Find and Element::Text read: the first
// element at each step (unless the row takes every one), the text directly
// inside it, by local name.
TEST(XmlFieldReader, ReadsWhatTheTreeReads) {
  using namespace kestrelsync::xml::testing;  // the table and its rows
  // Indexed by field number, so the order must stay that of the table's rows. Static, because a
  // local struct cannot use its function's automatic variables.
  static constexpr const char* kNames[] = {"serial", "ha", "peer", "peer-serial", "list", "item"};
  // "field=text" per field that ends, "item(n)" for an item's attribute n,
  // "|" after each record.
  struct Trace : FieldHandler {
    void OnFieldStart(size_t field, const Attributes& attributes) override {
      // One buffer serves all fields, so a child field starting wipes the text its parent had
      // gathered. An element outside the table raises no event and wipes nothing: in A<x>B</x>C
      // the pieces A and C still join.
      text.clear();
      // The attribute is written out here because the attributes are valid only during this call.
      if (field == kItem) seen += fmt::format("item({})", attributes.Get("n"));
    }
    void OnFieldText(size_t field, std::string_view piece) override {
      // No expected trace contains this marker, so a single piece of text reported for a list
      // makes its case fail.
      if (field == kList) seen += "list-text;";  // a row without text hears none
      text.append(piece);
    }
    void OnFieldEnd(size_t field) override {
      // Only rows without child fields are printed; for the others the shared buffer may hold a
      // child's text by now.
      if (field == kSerial || field == kPeerSerial || field == kItem) {
        seen += fmt::format("{}={};", kNames[field], text);
      }
    }
    // Marks a record even when it had no fields, so an empty entry still shows as a lone bar.
    void OnRecordEnd() override { seen += "|"; }
    std::string seen, text;
  };
  const std::string head = "<response><result><devices>";
  const std::string tail = "</devices></result></response>";
  // Traces follow document order, not table order. In "first at each step" the empty first `ha` is
  // the field, so the `peer` in the second is not reached and only the bar remains.
  struct Case {
    const char* name;
    std::string entries;
    const char* want;
  } cases[] = {
      {"first wins", "<entry><serial>1</serial><serial>2</serial></entry><entry/>", "serial=1;||"},
      {"text between children joined",
       "<entry><serial>A<x>B</x>C&amp;<!-- c --><![CDATA[<D>]]></serial></entry>",
       "serial=AC&<D>;|"},
      {"only children of the record",
       "<entry><other><serial>no</serial></other><serial>yes</serial></entry>", "serial=yes;|"},
      {"first at each step", "<entry><ha/><ha><peer><serial>P</serial></peer></ha></entry>", "|"},
      {"nested path",
       "<entry><ha><peer><serial>P</serial><serial>Q</serial></peer><peer><serial>R</serial>"
       "</peer></ha></entry>",
       "peer-serial=P;|"},
      {"every item of every list",
       "<entry><list><item n='a'>1</item><item n='b'>2</item></list><x><item>no</item></x>"
       "<list><item n='c'>3</item></list></entry>",
       "item(a)item=1;item(b)item=2;item(c)item=3;|"},
      {"text of a row read for its children passed over",
       "<entry><list>L<item n='a'>1</item>M</list></entry>", "item(a)item=1;|"},
      {"local names", "<p:entry xmlns:p='urn:p'><p:serial>9</p:serial></p:entry>", "serial=9;|"},
      // Each entry is read by the shape of those before it: entries that
      // differ read as they would alone.
      {"entries of different shapes",
       "<entry><ha><peer><serial>P</serial></peer></ha><serial>1</serial></entry>"
       "<entry><serial>2</serial><ha/><ha><peer><serial>no</serial></peer></ha></entry>"
       "<entry><x><serial>no</serial></x><p:serial xmlns:p='urn:p'>3</p:serial></entry>"
       "<entry><list><item n='a'>4</item></list><q:ha xmlns:q='urn:q'><q:peer><serial>Q</serial>"
       "</q:peer></q:ha><list><item n='b'>5</item></list></entry>",
       "peer-serial=P;serial=1;|serial=2;|serial=3;|item(a)item=4;peer-serial=Q;item(b)item=5;|"},
      {"more names than are kept, and names too long to keep",
       [] {
         std::string entries = "<entry>";
         // Gives the record 1100 distinct names that are not in the table, ahead of the fields
         // that must still be found.
         for (int i = 0; i < 1100; ++i) entries += fmt::format("<a{}/>", i);
         const std::string long_name(300, 'n');
         // The serial inside the long-named element is not a child of the record, so the trace
         // must show 6 and not "no".
         entries +=
             fmt::format("<{0}><serial>no</serial></{0}><serial>6</serial></entry>", long_name);
         entries += fmt::format("<entry><{0}/><ha><peer><serial>R</serial></peer></ha></entry>",
                                long_name);
         return entries;
       }(),
       "serial=6;|peer-serial=R;|"},
  };
  for (const Case& c : cases) {
    Trace trace;
    StreamReader reader(kEntryPath, kSampleFields, trace);
    std::string document = head;
    document += c.entries;
    document += tail;
    EXPECT_EQ("", ErrorText(reader.Feed(document))) << c.name;
    EXPECT_EQ("", ErrorText(reader.Finish())) << c.name;
    EXPECT_EQ(c.want, trace.seen) << c.name;
  }
}

TEST(XmlStreamReader, AbortStopsTheReadingWithTheGivenText) {
  int records = 0;
  // The handler needs the reader it is being built into, so it goes through a pointer that is set
  // before the first feed, when the handler can first run.
  StreamReader* reader_ptr = nullptr;
  StreamReader reader(kEntryPath, [&](const Element&) {
    ++records;
    reader_ptr->Abort("bad record");
  });
  reader_ptr = &reader;
  EXPECT_EQ("bad record",
            ErrorText(reader.Feed(
                "<response><result><devices><entry/><entry/></devices></result></response>")));
  // Finishing after an abort repeats the given reason and does not report an incomplete document
  // instead.
  EXPECT_EQ("bad record", ErrorText(reader.Finish()));
  // Both entries were in the piece being fed, so a count of 1 shows that the abort takes effect
  // within that same call.
  EXPECT_EQ(1, records);
}

}  // namespace
}  // namespace kestrelsync::xml

namespace kestrelsync::xml {
namespace {

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each limit refuses the document at once with an error naming it; the same
// shape just inside the limit, or outside a record, reads.
TEST(XmlStreamReader, RefusesWhatPassesItsLimits) {
  // Leaves the entry open after its serial, so a case can add content to the record before `tail`
  // closes it. An accepted document reads ":1", as the entry has no name.
  const std::string head = "<response><result><devices><entry><serial>1</serial>";
  const std::string tail = "</entry></devices></result></response>";
  // The sizes sit on chosen sides of the limits. Entry is level 4, so 56 more make 60, under 64.
  // The 250'000 references are 1,250,000 bytes written but 250,000 decoded, and must be refused.
  // The 100'000 empty elements are only 400,000 bytes written, so their refusal needs elements to
  // weigh more than their text. `head.substr(10)` drops `<response>`, which that case has already
  // opened.
  struct Case {
    std::string name;
    std::string document;
    std::string want;
  } cases[] = {
      {"60 levels in a record", head + Repeat("<a>", 56) + Repeat("</a>", 56) + tail, ":1"},
      {"deep nesting", head + Repeat("<a>", 100'000) + Repeat("</a>", 100'000) + tail,
       "ERROR XML document refused: elements nested deeper than 64 levels"},
      {"deep nesting outside records",
       "<response>" + Repeat("<a>", 100) + Repeat("</a>", 100) + "</response>",
       "ERROR XML document refused: elements nested deeper than 64 levels"},
      {"wide record of empty elements", head + Repeat("<a/>", 100'000) + tail,
       "ERROR XML document refused: a <entry> element larger than 1048576 bytes"},
      {"wide record of text", head + "<a>" + std::string(2'000'000, 'x') + "</a>" + tail,
       "ERROR XML document refused: a <entry> element larger than 1048576 bytes"},
      {"text just inside", head + "<a>" + std::string(1'000'000, 'x') + "</a>" + tail, ":1"},
      // A record is as large as it is written: references count as written.
      {"references read short, written long",
       head + "<a>" + Repeat("&amp;", 250'000) + "</a>" + tail,
       "ERROR XML document refused: a <entry> element larger than 1048576 bytes"},
      {"long text outside records",
       "<response><pad>" + std::string(3'000'000, 'x') + "</pad>" + head.substr(10) + tail, ":1"},
      {"endless start tag", "<response><result a=\"" + std::string(3'000'000, 'x'),
       "ERROR XML document refused: a start tag or other markup longer than 1048576 bytes"},
      {"endless start tag in a record", head + "<a b=\"" + std::string(3'000'000, 'x'),
       "ERROR XML document refused: a start tag or other markup longer than 1048576 bytes"},
      {"endless comment", "<response><!--" + std::string(3'000'000, 'x'),
       "ERROR XML document refused: a start tag or other markup longer than 1048576 bytes"},
  };
  // Both forms must refuse with the same text, so the field reader has to count content that it
  // hands to nobody.
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Serials(c.document)) << c.name;
    EXPECT_EQ(c.want, FieldSerials(c.document)) << c.name << " (fields)";
  }
}

}  // namespace
}  // namespace kestrelsync::xml
