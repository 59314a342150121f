/*
 * Holds the collection writer and reader to fixed texts, to an independent JSON tree and to a
 * loopback CRM. Request bodies are compared byte for byte, once with a literal and once with what
 * the JSON writer makes of the same records. Decoding is checked by turning both the decoder's
 * results and a parsed tree's into the same line format and comparing the strings. The fixture
 * logs in first, then each test scripts an answer, sends records and checks the statuses, the
 * client lines and, where a server is reached, the request received.
 */
#include "crm/collection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error_text_test.hpp"
#include "core/json_reader.hpp"
#include "crm/crm_stand_in_test.hpp"

namespace kestrelsync::crm {
namespace {

using testing::Answer;
using testing::Capture;
using testing::ClientLines;
using testing::CrmStandIn;
using testing::ExpectNoSecret;
using testing::kSessionId;
using testing::Received;
using testing::Streams;
using Lines = std::vector<std::string>;

// The version in the path is the "54.0" that the sessions below are constructed with; the two have
// to change together.
constexpr char kCollectionPath[] = "/services/data/v54.0/composite/sobjects";

// With an id the record stands for an update, without one for a create that also carries
// Compte__c. The "<&>" in the model makes the escaping visible in the body.
CrmRecord Firewall(const std::string& serial, const std::string& id = "") {
  CrmRecord record{.type = "PaloAlto_Firewall__c", .fields = {}};
  record.Set("Numero_de_serie__c", serial);
  record.Set("Connecte__c", true);
  record.Set("Modele__c", "PA-440<&>");
  if (!id.empty()) {
    record.Set("Id", id);
  } else {
    record.Set("Compte__c", "0012p00002MLt0VAAT");
  }
  return record;
}

TEST(CollectionBody, EachRecordWithItsTypeAndUpdatesWithTheirId) {
  const std::vector<std::string> records = {CollectionRecord(Firewall("S1", "a0X5g00000AAAAAAAA")),
                                            CollectionRecord(Firewall("S2"))};
  // Fields come out in byte order, not in the order they were set: Numero_de_serie__c is set first
  // and written last. "attributes" and "id" follow because lower-case letters sort after the
  // upper-case initials of these fields.
  EXPECT_EQ(
      R"({"allOrNone":false,"records":[)"
      R"({"Connecte__c":true,"Modele__c":"PA-440\u003c\u0026\u003e","Numero_de_serie__c":"S1",)"
      R"("attributes":{"type":"PaloAlto_Firewall__c"},"id":"a0X5g00000AAAAAAAA"},)"
      R"({"Compte__c":"0012p00002MLt0VAAT","Connecte__c":true,"Modele__c":)"
      R"("PA-440\u003c\u0026\u003e","Numero_de_serie__c":"S2",)"
      R"("attributes":{"type":"PaloAlto_Firewall__c"}}]})",
      CollectionBody(records));
  // The body is what the JSON writer makes of the whole request.
  json::Array elements;
  for (const CrmRecord& record : {Firewall("S1", "a0X5g00000AAAAAAAA"), Firewall("S2")}) {
    json::Object element = record.fields;
    // The Id must not stay among the fields; it goes back in below as "id", and only when the
    // record has one.
    element.erase("Id");
    element["attributes"] = json::Object{{"type", record.type}};
    if (!RecordId(record).empty()) element["id"] = RecordId(record);
    elements.push_back(element);
  }
  EXPECT_EQ(json::Write(json::Object{{"allOrNone", false}, {"records", elements}}),
            CollectionBody(records));
  EXPECT_EQ(R"({"allOrNone":false,"records":[]})", CollectionBody({}));
}

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing keeps the login's output off the test's own streams. The ASSERT leaves only the
    // lambda, but its fatal failure still makes gtest skip the test body.
    Capture([&] {
      ASSERT_TRUE(session_.OpenSession(testing::kUser, testing::kPassword, testing::kToken).ok());
    });
    // Drops the login request, so that a test sees only what it sent itself.
    crm_.ClearReceived();
  }

  CrmStandIn crm_;
  CrmSession session_{crm_.url(), "kestrelsync", "54.0", HttpOptions{.retries = 0}};
};

TEST_F(CollectionTest, OutcomeOfEachAnswer) {
  // Two errors in one result, the first naming a field and the second with an empty list: the
  // expected line shows the "; " between them and brackets after the first only.
  const std::string refused =
      R"({"success":false,"errors":[{"statusCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION",)"
      R"("message":"Modele invalide","fields":["Modele__c"]},)"
      R"({"statusCode":"REQUIRED_FIELD_MISSING","message":"Nom requis","fields":[]}]})";
  const std::string created = R"({"id":"a0X5g00000NEWIDAAA","success":true,"errors":[]})";
  const std::string error_list =
      R"([{"message":"Server temporarily unavailable","errorCode":"SERVER_UNAVAILABLE"}])";
  // One scripted answer and what must come of three records. Results are matched by position, so
  // two results for three records fail all three. An entry such as 7 still takes its place as an
  // unsuccessful result, and "success":"yes" does not count as true. A create without an id fails,
  // while an update without one succeeds.
  struct Case {
    const char* name;
    bool creating;
    Answer answer;
    std::vector<bool> want;
    Lines lines;
  } cases[] = {
      // clang-format off
      {"all created", true, {200, "[" + created + "," + created + "," + created + "]"},
       {true, true, true}, {}},
      {"all updated", false,
       {200, R"([{"id":"a0X5g00000AAAAAAAA","success":true,"errors":[]},)"
             R"({"id":"a0X5g00000BBBBBBBB","success":true,"errors":[]},)"
             R"({"id":"a0X5g00000CCCCCCCC","success":true,"errors":[]}])"},
       {true, true, true}, {}},
      {"one refused", true, {200, "[" + created + "," + refused + "," + created + "]"},
       {true, false, true},
       {"[crm] record 2 of 3 unsuccessful, FIELD_CUSTOM_VALIDATION_EXCEPTION: Modele invalide "
        "[Modele__c]; REQUIRED_FIELD_MISSING: Nom requis"}},
      {"unsuccessful without errors, created without id", true,
       {200, R"([{"success":false},{"success":true,"errors":[]},7])"}, {false, false, false},
       {"[crm] record 1 of 3 unsuccessful, request was unsuccessful",
        "[crm] record 2 of 3 unsuccessful, request was unsuccessful",
        "[crm] record 3 of 3 unsuccessful, request was unsuccessful"}},
      {"updated without id", false,
       {200, R"([{"success":true},{"success":true},{"success":"yes"}])"}, {true, true, false},
       {"[crm] record 3 of 3 unsuccessful, request was unsuccessful"}},
      {"whole request refused", true, {503, error_list}, {false, false, false},
       {"[crm] request failed, 503", "[crm] Failed resp.body:  " + error_list,
        "[crm] failed to process http request, [crm] Error. http code: 503 Error Message:  Server "
        "temporarily unavailable Error Code: SERVER_UNAVAILABLE"}},
      {"answer not json", false, {200, "[{"}, {false, false, false},
       {"[crm] failed to process response data, collection answer is not JSON",
        "[crm] failed to parse response, collection answer is not JSON"}},
      {"answer not a list", false, {200, created}, {false, false, false},
       {"[crm] failed to process response data, collection answer is not a list",
        "[crm] failed to parse response, collection answer is not a list"}},
      {"answer of another length", true, {200, "[" + created + "," + created + "]"},
       {false, false, false},
       {"[crm] failed to process response data, collection answer holds 2 results for 3 records",
        "[crm] failed to parse response, collection answer holds 2 results for 3 records"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    crm_.ClearReceived();
    // Both slots get the same answer, so a write sent with the wrong method is still answered and
    // shows up in the check of the request line.
    crm_.SetCreate(c.answer);
    crm_.SetUpdate(c.answer);
    std::vector<std::string> records;
    for (const char* serial : {"S1", "S2", "S3"}) {
      // The serial's digit makes each Id distinct: "S2" gives "a0X5g00000" + '2' + "AAAAAAA", 18
      // characters. Starting from a std::string makes the + append the character.
      records.push_back(CollectionRecord(
          c.creating ? Firewall(serial)
                     : Firewall(serial, std::string("a0X5g00000") + serial[1] + "AAAAAAA")));
    }
    std::vector<bool> written;
    Streams streams = Capture([&] {
      written = kestrelsync::testing::Oks(c.creating ? CreateRecords(session_, records)
                                                     : UpdateRecords(session_, records));
    });
    EXPECT_EQ(c.want, written) << c.name;
    EXPECT_EQ(c.lines, ClientLines(streams.err)) << c.name;
    EXPECT_EQ("", streams.out) << c.name;
    ExpectNoSecret(streams);
    std::vector<Received> received = crm_.received();
    // Fatal, because received[0] is read next; a failure here ends the test with the later cases
    // not run.
    ASSERT_EQ(1u, received.size()) << c.name;
    EXPECT_EQ(std::string(c.creating ? "POST " : "PATCH ") + kCollectionPath, received[0].Line())
        << c.name;
    EXPECT_EQ(CollectionBody(records), received[0].body) << c.name;
    EXPECT_EQ(std::string("Bearer ") + kSessionId, received[0].Header("Authorization")) << c.name;
    EXPECT_EQ("application/json", received[0].Header("Content-Type")) << c.name;
  }
}

// The results as a parsed tree gives them: the reference the reader of
// events is held to.
std::string TreeErrors(const nlohmann::json& result) {
  std::string text;
  auto errors = result.find("errors");
  if (errors == result.end() || !errors->is_array()) return text;
  for (const nlohmann::json& error : *errors) {
    // Entries that are not objects are passed over before the separator is added, so they leave no
    // stray "; ".
    if (!error.is_object()) continue;
    if (!text.empty()) text += "; ";
    // The ": " is written whatever the two members hold, so the text is never empty after a first
    // error, which the separator test above relies on.
    text += json::TextMember(error, "statusCode") + ": " + json::TextMember(error, "message");
    if (auto fields = error.find("fields"); fields != error.end() && fields->is_array()) {
      std::string names;
      for (const nlohmann::json& field : *fields) {
        if (!field.is_string()) continue;
        // The test is on the text so far, not on the position: ["",7,"a","e"] gives "a, e", as the
        // empty name adds nothing and 7 is skipped.
        if (!names.empty()) names += ", ";
        names += field.get<std::string>();
      }
      if (!names.empty()) text += " [" + names + "]";
    }
  }
  return text;
}

std::string TreeResults(const std::string& answer) {
  // The error text goes into the returned string, so the decoder must agree on the reason for a
  // refusal too, not just on refusing.
  Result<nlohmann::json> results = json::Parse(answer, json::ErrorDetail::kLimitOnly);
  if (!results.ok()) return "not JSON: " + results.error();
  if (!results->is_array()) return "not a list";
  std::string text;
  // Each element yields a line, even one that is not an object: 7 becomes "false||". That keeps
  // the number and order of results part of the comparison.
  for (const nlohmann::json& result : *results) {
    bool success = false;
    std::string id, errors;
    if (result.is_object()) {
      if (auto it = result.find("success"); it != result.end() && it->is_boolean()) {
        success = it->get<bool>();
      }
      id = json::TextMember(result, "id");
      errors = TreeErrors(result);
    }
    text += fmt::format("{}|{}|{}\n", success, id, errors);
  }
  return text;
}

// Puts the decoder's outcome in the form TreeResults gives, so that the two compare as plain
// strings.
std::string ReadResults(const std::string& answer) {
  Result<std::vector<CollectionResult>> results = DecodeCollectionAnswer(answer);
  if (!results.ok()) {
    const std::string& error = results.error();
    if (error == "collection answer is not a list") return "not a list";
    const std::string prefix = "collection answer is not JSON";
    EXPECT_EQ(prefix, error.substr(0, prefix.size()));
    // What follows the prefix is taken from two characters on, past the separator; an error that
    // is the prefix alone leaves nothing after "not JSON: ".
    return "not JSON: " + (error.size() > prefix.size() ? error.substr(prefix.size() + 2) : "");
  }
  std::string text;
  for (const CollectionResult& result : *results) {
    text += fmt::format("{}|{}|{}\n", result.success, result.id, result.errors);
  }
  return text;
}

TEST(DecodeCollectionAnswer, ReadsWhatAParsedTreeReads) {
  // Seventy nested lists, all closed: this is well-formed JSON, so only the nesting limit can be a
  // reason to refuse it.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The repeated members change type both ways. "success":true then "yes", with "id":"a" then 5
  // and an errors list then an object, must end as "false||", so a later unusable value has to
  // clear the earlier one. In the reverse order the later, usable value counts. Members nested
  // inside "x" or an inner list must not leak into the result.
  const std::string answers[] = {
      "[]",
      R"([{"id":"a0X5g00000AAAAAAAA","success":true,"errors":[]},{"success":false}])",
      std::string(R"([{"success":false,"errors":[{"statusCode":"A","message":"m",)") +
          R"("fields":["F1","F2"]},{"statusCode":"B","message":"n","fields":[]},7,)" +
          R"({"message":"only"}]}])",
      // Later members replace earlier ones, at every level.
      std::string(R"([{"success":true,"success":"yes","id":"a","id":5,)") +
          R"("errors":[{"statusCode":"A"}],"errors":{"x":1}}])",
      std::string(R"([{"success":"yes","success":true,"id":5,"id":"b","errors":7,)") +
          R"("errors":[{"statusCode":"A","statusCode":3,"message":"m","fields":["F"],)" +
          R"("fields":"G"}]}])",
      R"([{"errors":[{"fields":["",7,"a",["b"],{"c":"d"},"e"],"fields":["f"],"message":null}]}])",
      // Values where none is read, and results that are not objects.
      R"([{"x":{"success":true,"id":"c","errors":[{"statusCode":"Z"}]}},[{"success":true}],"s",null])",
      R"([{"success":[true],"id":{"v":"d"},"errors":[[{"statusCode":"Y"}]]}])",
      R"([{"success":true,"id":"\u00e9\ud83d\ude00","errors":[{"message":"1.5e3","fields":[1.5]}]}])",
      // Not a list, not JSON.
      R"({"success":true})",
      "7",
      "\"text\"",
      "",
      "[{",
      "[1,]",
      deep,
  };
  for (const std::string& answer : answers) {
    EXPECT_EQ(TreeResults(answer), ReadResults(answer)) << answer;
  }
}

TEST_F(CollectionTest, RequestThatCannotBeSentFailsEveryRecord) {
  crm_.SetLogin({200,
                 testing::LoginAnswer("https://127.0.0.1:1/services/Soap/u/54.0/00D", kSessionId,
                                      testing::kUser),
                 "text/xml"});
  // A session of its own is needed, since the fixture's has already logged in with the ordinary
  // server URL.
  CrmSession unreachable(crm_.url(), "kestrelsync", "54.0");
  Capture([&] {
    ASSERT_TRUE(unreachable.OpenSession(testing::kUser, testing::kPassword, testing::kToken).ok());
  });
  std::vector<std::string> records = {CollectionRecord(Firewall("S1")),
                                      CollectionRecord(Firewall("S2"))};
  std::vector<bool> written;
  Streams streams =
      Capture([&] { written = kestrelsync::testing::Oks(CreateRecords(unreachable, records)); });
  EXPECT_EQ((std::vector<bool>{false, false}), written);
  const Lines lines = ClientLines(streams.err);
  // One line for two records: the failure belongs to the request and is told once, though both
  // statuses fail. Fatal, as lines[0] is read next.
  ASSERT_EQ(1u, lines.size());
  // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
  // wording of the connection error open.
  EXPECT_EQ(0u, lines[0].rfind("[crm] failed to process http request, POST "
                               "\"https://127.0.0.1:1/services/data/v54.0/composite/sobjects\": ",
                               0))
      << lines[0];
  ExpectNoSecret(streams);
}

}  // namespace
}  // namespace kestrelsync::crm
