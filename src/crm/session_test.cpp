/*
 * Checks the session's login and queries against a CrmStandIn server, and the encoding, masking
 * and decoding functions on their own, without a server. A fixture test sets the server's answer,
 * runs the session call, usually inside Capture, then compares the error text, the client lines or
 * the requests that arrived. The server's record of requests lasts for the whole test, so a test
 * that counts query requests first clears the login from it. Page decoding is also held to a
 * second reading of the same JSON: TreeOutcome works out the expected text from a parsed tree,
 * Outcome writes DecodeQueryPage's result in the same form, and the two must agree on errors as
 * well as values.
 */
#include "crm/session.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/error_text_test.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "crm/crm_stand_in_test.hpp"

namespace kestrelsync::crm {
namespace {

using testing::Answer;
using testing::Capture;
using testing::ClientLines;
using testing::CrmStandIn;
using testing::ExpectNoSecret;
using testing::kPassword;
using testing::kSessionId;
using testing::kToken;
using testing::kUser;
using testing::Streams;
using Lines = std::vector<std::string>;

// The request target that kIndexQuery must turn into: a space becomes "+" and a comma "%2C".
// Change the two constants together, because the answers are set under this target and the
// received request line is compared with it.
constexpr char kIndexTarget[] =
    "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+Compte__c+FROM+"
    "PaloAlto_Firewall__c";
constexpr char kIndexQuery[] =
    "SELECT Name, Id, Numero_de_serie__c, Compte__c FROM PaloAlto_Firewall__c";

// The values hold the markup characters themselves, so a missed escape changes the expected text.
// The password and the token share one element: after the password's last character, written
// "&#39;", the "t" already belongs to the token. The token's own "</urn:password>" must come out
// as text and not close the element.
TEST(LoginEnvelope, EscapesEveryValue) {
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soapenv:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:urn=\"urn:partner.soap.sforce.com\">"
      "<soapenv:Header><urn:CallOptions><urn:client>K&amp;S&lt;1&gt;</urn:client>"
      "<urn:defaultNamespace>sf</urn:defaultNamespace></urn:CallOptions></soapenv:Header>"
      "<soapenv:Body><urn:login><urn:username>o&#39;brien&amp;co@example.com</urn:username>"
      "<urn:password>p&amp;&lt;w&gt;&#34;&#39;t&lt;/urn:password&gt;&amp;</urn:password>"
      "</urn:login></soapenv:Body></soapenv:Envelope>",
      LoginEnvelope("K&S<1>", "o'brien&co@example.com", "p&<w>\"'", "t</urn:password>&"));
}

// Lengths 15 and 18 pass, while 0, 14, 17 and 19 fail. "a0B5g00000ABCD/" has 15 characters and
// "a0B5g00000ABCDE?x=" has 18, so those two can be refused only for the characters they hold.
TEST(IsRecordId, AcceptsOnlyTheCrmIdShapes) {
  struct Case {
    const char* id;
    bool want;
  } cases[] = {
      {"a0B5g00000ABCDE", true},  {"a0B5g00000ABCDEAAA", true}, {"", false},
      {"a0B5g00000ABCD", false},  {"a0B5g00000ABCDEAA", false}, {"a0B5g00000ABCDEAAAA", false},
      {"a0B5g00000ABCD/", false}, {"../../../x/ABCDEA", false}, {"a0B5g00000ABCDE?x=", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, IsRecordId(c.id)) << c.id;
}

using kestrelsync::testing::ErrorOr;

// A query's outcome as the tests read it: the batch, or the error beside an
// empty batch.
struct Page : QueryPage {
  // Look at this before the batch: on an error the QueryPage part keeps its defaults, and `done`
  // is then true with no records, just as for a finished query that found nothing.
  std::optional<CrmError> error;
};
Page Seen(CrmResult<QueryPage> result) {
  Page page;
  if (result.ok()) {
    // Assigns the QueryPage part alone, since a QueryPage cannot be assigned to a Page as a whole;
    // `error` stays empty, which marks success.
    static_cast<QueryPage&>(page) = std::move(result).value();
  } else {
    page.error = std::move(result).error();
  }
  return page;
}

class CrmSessionTest : public ::testing::Test {
 protected:
  // Makes a session that is not logged in yet. With retries at 0 a failing answer is not asked for
  // again, which the tests that expect exactly one request for a 503 or a 401 rely on. The suffix
  // lets a test add slashes to the login endpoint.
  CrmSession Session(const std::string& suffix = "") {
    return CrmSession(crm_.url() + suffix, "kestrelsync", "54.0", HttpOptions{.retries = 0});
  }

  // GoogleTest builds a new fixture for each test, so answers set here and requests recorded here
  // do not pass from one test to the next. Inside one test they do, from case to case, unless the
  // test sets or clears them again.
  CrmStandIn crm_;
};

TEST_F(CrmSessionTest, LoginSendsThePartnerEnvelopeAndReadsTheAnswer) {
  CrmSession session = Session();
  std::optional<CrmError> error;
  Streams streams =
      Capture([&] { error = ErrorOr(session.OpenSession(kUser, kPassword, kToken)); });

  // Reading `error->text` here is sound although `error` is normally empty: GoogleTest evaluates
  // the streamed message only when the assertion fails, and then there is an error to read.
  EXPECT_FALSE(error.has_value()) << error->text;
  EXPECT_TRUE(session.authenticated());
  // The session must take the server itself as its instance, or the queries of the later tests
  // would not reach the server that holds their answers.
  EXPECT_EQ(crm_.url(), session.instance_url());
  EXPECT_EQ(kUser, session.user_name());
  EXPECT_EQ(Lines{"[crm] User sync@example.com authenticated."}, ClientLines(streams.err));
  EXPECT_EQ("", streams.out);
  ExpectNoSecret(streams);

  std::vector<testing::Received> received = crm_.received();
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ("POST /services/Soap/u/54.0", received[0].Line());
  EXPECT_EQ("text/xml", received[0].Header("Content-Type"));
  EXPECT_EQ("UTF-8", received[0].Header("charset"));
  EXPECT_EQ("login", received[0].Header("SOAPAction"));
  EXPECT_EQ(LoginEnvelope("kestrelsync", kUser, kPassword, kToken), received[0].body);
  // The comparison above builds its expected body with LoginEnvelope too, so it would also pass if
  // that function were wrong. This literal text checks independently that the password and the
  // token are joined in one element and escaped.
  EXPECT_NE(
      std::string::npos,
      received[0].body.find("<urn:password>Pa55&amp;&lt;word&gt;TOKENsecret77</urn:password>"));
}

// One slash is dropped, not all of them: with the suffix "//" one remains, and the path that
// starts with its own "/" is added to it, which gives "//services/Soap/u/54.0".
TEST_F(CrmSessionTest, BaseUrlLosesOneTrailingSlash) {
  struct Case {
    const char* suffix;
    const char* target;
  } cases[] = {
      {"", "/services/Soap/u/54.0"},
      {"/", "/services/Soap/u/54.0"},
      {"//", "//services/Soap/u/54.0"},
  };
  for (const Case& c : cases) {
    crm_.ClearReceived();
    CrmSession session = Session(c.suffix);
    Capture([&] { static_cast<void>(session.OpenSession(kUser, kPassword, kToken)); });
    // Stops the test when nothing arrived, since the next line reads the first element of the
    // list.
    ASSERT_EQ(1u, crm_.received().size()) << c.suffix;
    EXPECT_EQ(c.target, crm_.received()[0].target) << c.suffix;
  }
}

// The cases cover refusals by status, bodies that do not decode, and answers that are accepted
// although something is lacking. A 201 is refused even with a complete login answer as its body,
// so for a login a 2xx status is not enough. Where a refused body holds a session id, both the
// printed line and the error text must show "***" in its place.
TEST_F(CrmSessionTest, LoginOutcomes) {
  const std::string fault = testing::kLoginFault;
  const std::string answer =
      testing::LoginAnswer(crm_.url() + testing::kOrgPath, kSessionId, kUser);
  struct Case {
    const char* name;
    Answer answer;
    bool ok;  // OpenSession gave no error
    // Kept apart from `ok` because the two can differ: an answer without a session id gives no
    // error and writes the login line, yet leaves the session unauthenticated.
    bool authenticated;
    std::string error;
    // The complete list of client lines in order, so an extra line fails the case as well as a
    // lacking one. In the "cut short" case the connection closes with 10 bytes still owed; that is
    // told first, and the login line follows because what did arrive still decodes.
    Lines lines;
  } cases[] = {
      {"fault",
       {500, fault, "text/xml"},
       false,
       false,
       "[crm] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, password, "
       "security token; or user locked out. Error Code: sf:INVALID_LOGIN",
       {"[crm] request failed, 500", "[crm] Failed resp.body:  " + fault}},
      {"other 2xx",
       {201, answer, "text/xml"},
       false,
       false,
       "[crm] Error. http code: 201 Error Message:   Error Code: ",
       {"[crm] request failed, 201",
        "[crm] Failed resp.body:  " +
            testing::LoginAnswer(crm_.url() + testing::kOrgPath, "***", kUser)}},
      {"refusal naming a session id",
       {500, "<x><sf:sessionId xsi:type=\"t\">00Dsecret!</sf:sessionId><sessionId/></x>"},
       false,
       false,
       "<x><sf:sessionId xsi:type=\"t\">***</sf:sessionId><sessionId/></x>",
       {"[crm] request failed, 500",
        "[crm] Failed resp.body:  <x><sf:sessionId "
        "xsi:type=\"t\">***</sf:sessionId><sessionId/></x>"}},
      {"not xml",
       {200, "Service Unavailable", "text/plain"},
       false,
       false,
       "XML syntax error on line 1, column 1: syntax error",
       {"[crm] error occurred parsing login response, XML syntax error on line 1, column 1: "
        "syntax error"}},
      {"other root",
       {200, "<html><body>hi</body></html>", "text/html"},
       false,
       false,
       "XML document refused: root element <html>, expected <Envelope>",
       {"[crm] error occurred parsing login response, XML document refused: root element <html>, "
        "expected <Envelope>"}},
      {"no session id",
       {200, testing::LoginAnswer(crm_.url(), "", kUser), "text/xml"},
       true,
       false,
       "",
       {"[crm] User sync@example.com authenticated."}},
      {"no session id nor user",
       {200, testing::LoginAnswer(crm_.url(), "", ""), "text/xml"},
       true,
       false,
       "",
       {"[crm] User  authenticated."}},
      {"cut short",
       {200, answer, "text/xml", 10},
       true,
       true,
       "",
       {"[crm] error occurred reading response data, POST \"" + crm_.url() +
            "/services/Soap/u/54.0\": transfer closed with 10 bytes remaining to read",
        "[crm] User sync@example.com authenticated."}},
  };
  for (const Case& c : cases) {
    crm_.SetLogin(c.answer);
    // A new session for each case: one that an earlier case had authenticated would make the check
    // of `authenticated()` meaningless.
    CrmSession session = Session();
    std::optional<CrmError> error;
    Streams streams =
        Capture([&] { error = ErrorOr(session.OpenSession(kUser, kPassword, kToken)); });
    // Checked besides the text, because the next line reads "no error" and "an error with an empty
    // text" alike as "".
    EXPECT_EQ(c.ok, !error.has_value()) << c.name;
    EXPECT_EQ(c.error, error ? error->text : "") << c.name;
    EXPECT_EQ(c.authenticated, session.authenticated()) << c.name;
    EXPECT_EQ(c.lines, ClientLines(streams.err)) << c.name;
    ExpectNoSecret(streams);
  }
}

TEST_F(CrmSessionTest, QueryWithoutSessionSendsNothing) {
  // An empty session id is the way to a session whose login went through but which has nothing to
  // authorize a request with.
  crm_.SetLogin({200, testing::LoginAnswer(crm_.url(), "", kUser), "text/xml"});
  CrmSession session = Session();
  Capture([&] { static_cast<void>(session.OpenSession(kUser, kPassword, kToken)); });
  // The login was itself a request; without this the empty list expected at the end could not
  // hold.
  crm_.ClearReceived();
  Page page;
  Streams streams = Capture([&] { page = Seen(session.RunQuery(kIndexQuery)); });
  ASSERT_TRUE(page.error.has_value());
  EXPECT_EQ("authentication failure", page.error->text);
  EXPECT_EQ(Lines{}, ClientLines(streams.err));
  EXPECT_EQ(Lines{}, crm_.ReceivedLines());
}

TEST_F(CrmSessionTest, QueryOutcomes) {
  // Holds two errors so that the "refused" case shows which one is told: the error text names the
  // first, while the printed body keeps both.
  const std::string refusal =
      R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"},)"
      R"({"message":"other","errorCode":"OTHER"}])";
  struct Case {
    const char* name;
    Answer answer;
    std::string error;
    // Refusals by status write three lines, the last naming the method and the URL. A 200 answer
    // that does not decode writes none, and its reason is found in the returned error alone.
    Lines lines;
    size_t records;
  } cases[] = {
      {"page",
       {200,
        R"({"totalSize":3,"done":false,"nextRecordsUrl":"/services/data/v54.0/query/01gX-2000",)"
        R"("records":[{"attributes":{"type":"PaloAlto_Firewall__c"},"Id":"a0B5g00000AAAAAAAA",)"
        R"("Numero_de_serie__c":"0123","Name":"fw","Compte__c":null}]})"},
       "",
       {},
       1},
      {"refused",
       {401, refusal},
       "[crm] Error. http code: 401 Error Message:  Session expired or invalid Error Code: "
       "INVALID_SESSION_ID",
       {"[crm] request failed, 401", "[crm] Failed resp.body:  " + refusal,
        "[crm] HTTP GET request failed: " + crm_.url() + kIndexTarget},
       0},
      {"plain text refusal",
       {503, "Down for maintenance", "text/plain"},
       "Down for maintenance",
       {"[crm] request failed, 503", "[crm] Failed resp.body:  Down for maintenance",
        "[crm] HTTP GET request failed: " + crm_.url() + kIndexTarget},
       0},
      {"not json",
       {200, "<html/>", "text/html"},
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: '<'",
       {},
       0},
      {"records not a list",
       {200, R"({"done":true,"records":{}})"},
       "query answer: records is not a list",
       {},
       0},
      {"record not an object",
       {200, R"({"done":true,"records":["x"]})"},
       "query answer: a record is not a JSON object",
       {},
       0},
      {"done not a boolean",
       {200, R"({"done":"yes","records":[]})"},
       "query answer: done is not a boolean",
       {},
       0},
  };
  // One session serves all the cases. Since the "refused" case gets a 401 and the cases after it
  // still expect the same bearer header, a refusal must not drop the session id.
  CrmSession session = Session();
  Capture([&] { static_cast<void>(session.OpenSession(kUser, kPassword, kToken)); });
  for (const Case& c : cases) {
    crm_.ClearReceived();
    crm_.SetGet(kIndexTarget, c.answer);
    Page page;
    Streams streams = Capture([&] { page = Seen(session.RunQuery(kIndexQuery)); });
    EXPECT_EQ(c.error, page.error ? page.error->text : "") << c.name;
    EXPECT_EQ(c.lines, ClientLines(streams.err)) << c.name;
    EXPECT_EQ(c.records, page.records.size()) << c.name;
    ExpectNoSecret(streams);
    std::vector<testing::Received> received = crm_.received();
    // One request per case, for two reasons: AllowOneRenewal was not called, so the 401 brings no
    // new login and no second try, and the "page" case, whose `done` is false, must not make
    // RunQuery fetch the next batch by itself.
    ASSERT_EQ(1u, received.size()) << c.name;
    EXPECT_EQ(std::string("GET ") + kIndexTarget, received[0].Line()) << c.name;
    EXPECT_EQ(std::string("Bearer ") + kSessionId, received[0].Header("Authorization")) << c.name;
    EXPECT_EQ("application/json", received[0].Header("Content-Type")) << c.name;
    EXPECT_EQ("", received[0].body) << c.name;
  }
}

TEST_F(CrmSessionTest, QueryRecordsKeepTheAnswerValues) {
  CrmSession session = Session();
  Capture([&] { static_cast<void>(session.OpenSession(kUser, kPassword, kToken)); });
  crm_.SetGet(
      kIndexTarget,
      {200, R"({"totalSize":1,"done":false,"nextRecordsUrl":"/services/data/v54.0/query/01g-2000",)"
            R"("records":[{"attributes":{"type":"PaloAlto_Firewall__c","url":"/x"},)"
            R"("Id":"a0B5g00000AAAAAAAA","Numero_de_serie__c":null,"Count":12,"Ratio":0.5,)"
            R"("On":true}]})"});
  Page page;
  Capture([&] { page = Seen(session.RunQuery(kIndexQuery)); });
  ASSERT_FALSE(page.error.has_value()) << page.error->text;
  EXPECT_FALSE(page.done);
  EXPECT_EQ("/services/data/v54.0/query/01g-2000", page.next_records_url);
  ASSERT_EQ(1u, page.records.size());
  // The expected text has its keys in byte order, not in the order of the answer: capitals sort
  // before small letters, so "attributes" moves from first to last. The null, the integer 12, the
  // fraction 0.5 and the boolean must keep their JSON kinds and not turn into texts.
  EXPECT_EQ(
      R"({"Count":12,"Id":"a0B5g00000AAAAAAAA","Numero_de_serie__c":null,"On":true,"Ratio":0.5,)"
      R"("attributes":{"type":"PaloAlto_Firewall__c","url":"/x"}})",
      json::Write(page.records[0].fields));
  // A field that is present but null reads as no text at all, not as an empty one.
  EXPECT_EQ(nullptr, page.records[0].Text("Numero_de_serie__c"));
  EXPECT_EQ("a0B5g00000AAAAAAAA", RecordId(page.records[0]));
}

TEST_F(CrmSessionTest, NextBatchIsOnlyFetchedFromAPathOnTheInstance) {
  CrmSession session = Session();
  Capture([&] { static_cast<void>(session.OpenSession(kUser, kPassword, kToken)); });
  crm_.SetGet("/services/data/v54.0/query/01g-2000", {200, R"({"done":true,"records":[]})"});
  crm_.ClearReceived();
  // None of these starts with "/". Joined to the instance URL, the one with "@" would turn the
  // instance's host into a user name before another host, and the one with "." would lengthen the
  // host into another name; the bearer header would then go to that host. The empty text names no
  // batch.
  for (const char* next :
       {"https://elsewhere.example/services/data/v54.0/query/01g-2000",
        "@elsewhere.example/services/data/v54.0/query/01g-2000", ".elsewhere.example/x", ""}) {
    Page page = Seen(session.QueryMore(next));
    ASSERT_TRUE(page.error.has_value()) << next;
    EXPECT_EQ("query answer names a next batch that is not a path on the instance",
              page.error->text);
  }
  EXPECT_EQ(Lines{}, crm_.ReceivedLines());

  Page page = Seen(session.QueryMore("/services/data/v54.0/query/01g-2000"));
  EXPECT_FALSE(page.error.has_value());
  EXPECT_TRUE(page.done);
  // The record was not cleared after the loop, so this single line shows again that the refused
  // values sent nothing.
  EXPECT_EQ(Lines{"GET /services/data/v54.0/query/01g-2000"}, crm_.ReceivedLines());
}

}  // namespace
}  // namespace kestrelsync::crm

namespace kestrelsync::crm {
namespace {

// The less obvious forms: a ">" inside a quoted attribute does not end the tag, a closing tag
// inside CDATA does not end the content, and an element that is cut short is masked to the end of
// the body. An empty element and a longer name such as sessionIdX stay as they are.
TEST(MaskSessionIds, HidesEveryFormOfTheSessionId) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"<a><sessionId>00D!AQ</sessionId></a>", "<a><sessionId>***</sessionId></a>"},
      {"<sf:sessionId xsi:type=\"x>y\">00D</sf:sessionId>",
       "<sf:sessionId xsi:type=\"x>y\">***</sf:sessionId>"},
      {"<sessionId><![CDATA[00D</x>]]></sessionId>", "<sessionId>***</sessionId>"},
      {"<sessionId>&#x30;0D&amp;</sessionId><b/>", "<sessionId>***</sessionId><b/>"},
      {"<sessionId>00D cut short", "<sessionId>***"},
      {"<sessionId/><sessionIdX>kept</sessionIdX>", "<sessionId/><sessionIdX>kept</sessionIdX>"},
      {"no tags < here", "no tags < here"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, MaskSessionIds(c.body)) << c.body;
  // An id of any length costs a linear scan, no recursion.
  const std::string huge = "<sessionId>" + std::string(5'000'000, 'k') + "</sessionId>";
  EXPECT_EQ("<sessionId>***</sessionId>", MaskSessionIds(huge));
}

TEST(DecodeQueryPage, RefusesNestingPastTheLimit) {
  std::string deep = R"({"totalSize":1,"done":true,"records":[{"Id":)";
  // The brackets balance and the page is otherwise well formed, so the depth is the one thing left
  // to refuse: 20,000 levels against a limit of 64.
  deep += std::string(20'000, '[') + "1" + std::string(20'000, ']') + "}]}";
  Result<QueryPage> page = DecodeQueryPage(deep);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ("JSON nested deeper than 64 levels", page.error());
  Result<QueryPage> sized = DecodeQueryPage(R"({"totalSize":1,"done":true,"records":[]})");
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(std::optional<int64_t>(1), sized->total_size);
}

// The page as a parsed tree gives it: the reference the event reader is held
// to.
json::Value TreeValue(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return value.get<bool>();
    case Type::number_integer:
      return value.get<int64_t>();
    case Type::number_unsigned:
      // The parser gives integers without a minus sign as unsigned, so a plain 1 comes through
      // here and becomes an int64_t. 18446744073709551615 is above the int64_t maximum of
      // 9223372036854775807; a cast would make it -1, so it is kept as number text.
      if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(value.get<uint64_t>());
      }
      return json::Raw{value.dump()};
    case Type::number_float:
      // The text is the parser's rendering, not the source's: 1.50 becomes 1.5 and 1e2 becomes
      // 100.0. DecodeQueryPage has to give the same text for the comparison to hold.
      return json::Raw{value.dump()};
    case Type::string:
      return value.get<std::string>();
    case Type::object: {
      json::Object object;
      // The keys of a parsed object are unique already, so `emplace` finds no key taken and drops
      // nothing.
      for (const auto& [key, item] : value.items()) object.emplace(key, TreeValue(item));
      return object;
    }
    case Type::array: {
      json::Array array;
      for (const nlohmann::json& item : value) array.push_back(TreeValue(item));
      return array;
    }
    default:
      // Null is the one kind left here that a JSON text can hold.
      return nullptr;
  }
}

// The outcome of decoding a page, as one text: the error, or the page's
// figures and records.
std::string Outcome(const Result<QueryPage>& page) {
  if (!page.ok()) return "error: " + page.error();
  // An absent total prints as "-", so it cannot pass for a total of 0, and the quotes make an
  // empty next URL visible.
  std::string out = fmt::format("total {} done {} next '{}'",
                                page->total_size ? std::to_string(*page->total_size) : "-",
                                page->done, page->next_records_url);
  for (const CrmRecord& record : page->records) out += " " + json::Write(record.fields);
  return out;
}

// Gives the text that Outcome must give for the same body. The types of the four members are
// checked before a value is read, in a fixed order, so a body with several faults is reported by
// the first of these checks that fails.
std::string TreeOutcome(std::string_view body, RecordAttributes attributes) {
  Result<nlohmann::json> answer = json::Parse(body);
  if (!answer.ok()) return "error: " + answer.error();
  auto refused = [](const char* why) { return std::string("error: ") + why; };
  auto typed = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) {
    auto it = answer->find(key);
    // A member that is absent or null passes whatever its type should be; the reads below then
    // skip it and the QueryPage default stays, for example `done` true.
    return it == answer->end() || it->is_null() || ((*it).*is)();
  };
  using J = nlohmann::json;
  if (!answer->is_object()) return refused("query answer is not a JSON object");
  // True for signed and unsigned integers but not for a float, so a totalSize of 1.0 is refused
  // although its value is whole.
  if (!typed("totalSize", &J::is_number_integer)) {
    return refused("query answer: totalSize is not an integer");
  }
  if (!typed("done", &J::is_boolean)) return refused("query answer: done is not a boolean");
  if (!typed("nextRecordsUrl", &J::is_string)) {
    return refused("query answer: nextRecordsUrl is not a text");
  }
  if (!typed("records", &J::is_array)) return refused("query answer: records is not a list");
  QueryPage page;
  if (auto it = answer->find("totalSize"); it != answer->end() && it->is_number_integer()) {
    page.total_size = it->get<int64_t>();
  }
  if (auto it = answer->find("done"); it != answer->end() && it->is_boolean()) {
    page.done = it->get<bool>();
  }
  if (auto it = answer->find("nextRecordsUrl"); it != answer->end() && it->is_string()) {
    page.next_records_url = it->get<std::string>();
  }
  if (auto it = answer->find("records"); it != answer->end() && it->is_array()) {
    // Exactly the limit is allowed. This comes before the look at the records, so a list that is
    // too long and also holds a text is refused for its length.
    if (it->size() > limits::kMaxQueryRecords) {
      return fmt::format("error: query answer holds more than {} records, the limit",
                         limits::kMaxQueryRecords);
    }
    for (const nlohmann::json& item : *it) {
      if (!item.is_object()) return refused("query answer: a record is not a JSON object");
      CrmRecord record;
      // The check above guarantees that the value holds an Object; for another kind `std::get`
      // would throw.
      record.fields = std::get<json::Object>(TreeValue(item).v);
      // Removes the record's own "attributes" alone. One inside a nested object, as in
      // {"o":{"attributes":{"type":"T"}}}, stays, and the reader must make the same distinction.
      if (attributes == RecordAttributes::kLeftOut) record.fields.erase("attributes");
      page.records.push_back(std::move(record));
    }
  }
  return Outcome(page);
}

TEST(DecodeQueryPage, ReadsWhatAParsedTreeReads) {
  std::string many = R"({"records":[)";
  // The "<=" makes one record more than the limit, the smallest list that must be refused.
  for (size_t i = 0; i <= limits::kMaxQueryRecords; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}";
  const std::string two_records =
      std::string(R"({"totalSize":2,"done":false,"nextRecordsUrl":"/q/01g-2000","records":[)") +
      R"({"attributes":{"type":"PaloAlto_Firewall__c","url":"/s/a0B1"},"Id":"a0B1",)" +
      R"("Numero_de_serie__c":"0011","Connecte__c":true,"Uptime__c":null},)" +
      R"({"Id":"a0B2","N":[1,-2,1.50,1e2,18446744073709551615,{"x":[]}],"E":"\u00e9\n"}]})";
  // Besides wrong types and broken JSON, these cover repeated keys, where the last one counts: two
  // "records" lists leave the records of the second, and a list followed by null leaves none.
  // Names such as "records" inside other members must not be taken for the page's own. The last
  // body puts a text after the too long list, to pin down which error wins.
  const std::string bodies[] = {
      two_records,
      R"({"records":[{"Id":"a","Id":"b","o":{"x":1},"o":{"y":2}}],"totalSize":1,"totalSize":3})",
      R"({"records":[{"Id":"a"}],"records":[{"Id":"b"},{"Id":"c"}]})",
      R"({"records":[{"Id":"a"}],"records":null,"done":null,"nextRecordsUrl":null})",
      R"({"records":[{"Id":"a"}],"records":5})",
      R"({"records":[{"Id":"a"},[{"Id":"b"}],{"Id":"c"}]})",
      R"({"records":[{"Id":"a"},"b"]})",
      std::string(R"({"records":[{"attributes":1,"Id":"a","attributes":[{"attributes":{}}],)") +
          R"("x":null},{"o":{"attributes":{"type":"T"}},"attributes":null,"Id":"b"},)" +
          R"({"attributes":"s"}]})",
      R"({"totalSize":1.0,"records":[]})",
      R"({"totalSize":{"a":1},"records":[]})",
      R"({"done":"true","records":[]})",
      R"({"nextRecordsUrl":["/q"],"records":[]})",
      R"({"records":{"Id":"a"}})",
      R"({"other":{"records":[{"Id":"x"}]},"list":[{"totalSize":"x"}],"records":[]})",
      R"([{"records":[{"Id":"a"}]}])",
      R"("records")",
      R"({})",
      R"({"records":[{"Id":"a"})",
      R"({"records":[]} trailing)",
      R"({"records":[{"Id":"a\u12"}]})",
      "",
      many,
      many.substr(0, many.size() - 2) + R"(,"x"]})",
  };
  for (const std::string& body : bodies) {
    for (RecordAttributes attributes : {RecordAttributes::kKept, RecordAttributes::kLeftOut}) {
      // Error texts are compared too, so both readings must refuse a body in the same words.
      EXPECT_EQ(TreeOutcome(body, attributes), Outcome(DecodeQueryPage(body, attributes)))
          << body.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace kestrelsync::crm
