#include "salesforce/salesforce.hpp"

#include "salesforce/record_fields.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/clock.hpp"
#include "core/error_text_test.hpp"
#include "crm/crm_stand_in_test.hpp"

namespace kestrelsync::salesforce {
namespace {

using crm::testing::Answer;
using crm::testing::Capture;
using crm::testing::ClientLines;
using crm::testing::CrmStandIn;
using crm::testing::ExpectNoSecret;
using crm::testing::kPassword;
using crm::testing::kSessionId;
using crm::testing::kToken;
using crm::testing::kUser;
using crm::testing::Received;
using crm::testing::Streams;
using Lines = std::vector<std::string>;
using Index = text::Map<std::string>;

constexpr char kIndexTarget[] =
    "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+Compte__c+FROM+"
    "PaloAlto_Firewall__c";
// The trailing slash matters: a creation posts to this path as it stands, and an update appends
// the record's Id to it.
constexpr char kSobjects[] = "/services/data/v54.0/sobjects/PaloAlto_Firewall__c/";
constexpr char kKnownId[] = "a0B5g00000KNOWNAAA";
constexpr char kEmptyIndex[] = R"({"totalSize":0,"done":true,"records":[]})";

// A push's outcome as the tests read it: success, and the path it took. A
// failure tells no path: the request the CRM received shows which was taken.
struct Outcome {
  bool success = false;
  bool created = false;
};
// A failed push reads as created = false even when the creation path was taken, because
// `pushed->created` is only reached once ok() holds.
Outcome Seen(const Result<PushResult, PushFailure>& pushed) {
  return {.success = pushed.ok(), .created = pushed.ok() && pushed->created};
}

// Leaves `skip_unchanged` at its default, so the index is read with the short kIndexQuery that
// kIndexTarget encodes.
Result<Crm> Login(const CrmStandIn& crm) {
  return LoginAndSearchSalesforce(crm.url(), "kestrelsync", "54.0", kUser, kPassword, kToken);
}

// One batch of the index answer, shaped as the CRM writes it.
std::string IndexBatch(const std::string& records, const std::string& next) {
  // An empty `next` marks the last batch: "done" turns true and no nextRecordsUrl is written.
  // totalSize stays 6 whatever `records` holds, which matches the three batches of two in the
  // first test.
  std::string head = R"({"totalSize":6,"done":)" + std::string(next.empty() ? "true" : "false");
  if (!next.empty()) head += R"(,"nextRecordsUrl":")" + next + "\"";
  return head + R"(,"records":[)" + records + "]}";
}

// `id` and `serial` are pasted in as raw JSON, so callers bring their own quotes. That lets a test
// write null for a missing serial or the bare number 42 for an Id that is not a text.
std::string IndexRecord(const std::string& id, const std::string& serial) {
  return R"({"attributes":{"type":"PaloAlto_Firewall__c","url":"/services/data/v54.0/sobjects/)"
         R"(PaloAlto_Firewall__c/x"},"Name":"fw","Id":)" +
         id + R"(,"Numero_de_serie__c":)" + serial + R"(,"Compte__c":"0012p00002MLt0VAAT"})";
}

// Three chained batches cover the odd cases of the index. S1 appears in the first and second batch
// and the later Id wins; the numeric Id 42 is kept as ""; "s2 " stays apart from "S2", so serials
// are neither trimmed nor case-folded.
TEST(LoginAndSearchSalesforce, IndexesEveryBatchOverOneConnection) {
  CrmStandIn crm;
  const std::string page2 = "/services/data/v54.0/query/01g5g00000ABCDE-2000";
  const std::string page3 = "/services/data/v54.0/query/01g5g00000ABCDE-4000";
  crm.SetGet(kIndexTarget,
             {200, IndexBatch(IndexRecord(R"("a0B5g00000AAAAAAAA")", R"("S1")") + "," +
                                  IndexRecord(R"("a0B5g00000BBBBBBBB")", R"("S2")"),
                              page2)});
  crm.SetGet(page2, {200, IndexBatch(IndexRecord(R"("a0B5g00000CCCCCCCC")", R"("S1")") + "," +
                                         IndexRecord(R"("a0B5g00000DDDDDDDD")", "null"),
                                     page3)});
  crm.SetGet(page3, {200, IndexBatch(IndexRecord("42", R"("S3")") + "," +
                                         IndexRecord(R"("a0B5g00000EEEEEEEE")", R"("s2 ")"),
                                     "")});

  std::optional<Crm> sf;
  Streams streams = Capture([&] { sf.emplace(Login(crm).value()); });
  // The record without a serial is never matched: it stays out of the index.
  EXPECT_EQ((Index{{"S1", "a0B5g00000CCCCCCCC"},
                   {"S2", "a0B5g00000BBBBBBBB"},
                   {"S3", ""},
                   {"s2 ", "a0B5g00000EEEEEEEE"}}),
            sf->mapSerialToID);
  EXPECT_EQ("a0B5g00000DDDDDDDD", sf->id_without_serial);
  // One login and then one GET per batch, in the order in which each answer names the next.
  EXPECT_EQ((Lines{"POST /services/Soap/u/54.0", std::string("GET ") + kIndexTarget, "GET " + page2,
                   "GET " + page3}),
            crm.ReceivedLines());
  EXPECT_EQ(Lines{"[crm] User sync@example.com authenticated."}, ClientLines(streams.err));
  // S1 is held by two records: told once the index is read.
  EXPECT_THAT(streams.out,
              ::testing::EndsWith(" 1 serial number is held by more than one CRM record: 'S1' "
                                  "(a0B5g00000AAAAAAAA, a0B5g00000CCCCCCCC)\n"));
  // Together with the suffix check above, this fixes the start and the end of the output and
  // leaves open what the logger writes between the level and the text.
  EXPECT_TRUE(streams.out.starts_with("[WARN] ")) << streams.out;
  ExpectNoSecret(streams);

  // The pushes go over the connection the login opened.
  pano::Summary summary;
  // S2 is in the index, so this push is an update. The licence has to carry the same serial, or
  // the push would be refused before anything reached the connection.
  summary.Serial = "S2";
  pano::LicenseInfo licence;
  licence.Serial = "S2";
  streams = Capture([&] { EXPECT_TRUE(PushToSalesforce(*sf, summary, licence).ok()); });
  ExpectNoSecret(streams);
  // The count covers the login, the three index requests and the push, so a client that
  // reconnected between any of them would fail here.
  EXPECT_EQ(1u, crm.connections());
}

TEST(LoginAndSearchSalesforce, RefusedLoginOrIndexGivesTheTextTheRunEndsWith) {
  const std::string query_fatal =
      "[FTAL] Erreur '{}' pendant la requete : " + std::string(kIndexQuery);
  const std::string page2 = "/services/data/v54.0/query/01g5g00000ABCDE-2000";
  // Two errors in one answer: the logged body shows both, while the fatal text quotes the message
  // and code of the first only.
  const std::string refusal =
      R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"},)"
      R"({"message":"second","errorCode":"OTHER"}])";
  struct Case {
    const char* name;
    std::optional<Answer> login;
    Answer first, second;
    std::string want;  // the client lines, then the fatal line the run ends with
    Lines requests;
  } cases[] = {
      {"login refused",
       Answer{500, crm::testing::kLoginFault, "text/xml"},
       {},
       {},
       "[crm] request failed, 500\n[crm] Failed resp.body:  " +
           std::string(crm::testing::kLoginFault) +
           "\n[FTAL] Erreur à l'authentification pour 'sync@example.com'\n",
       {"POST /services/Soap/u/54.0"}},
      {"no session id",
       Answer{200, crm::testing::LoginAnswer("https://x", "", kUser), "text/xml"},
       {},
       {},
       "[crm] User sync@example.com authenticated.\n[FTAL] Erreur 'authentication failure' "
       "pendant la requete : " +
           std::string(kIndexQuery) + "\n",
       {"POST /services/Soap/u/54.0"}},
      {"later batch refused",
       std::nullopt,
       {200, IndexBatch("", page2)},
       {401, refusal},
       "[crm] User sync@example.com authenticated.\n[crm] request failed, 401\n"
       "[crm] Failed resp.body:  " +
           refusal + "\n[crm] HTTP GET request failed: URL" + page2 +
           "\n[FTAL] Erreur '[crm] Error. http code: 401 Error Message:  Session expired or "
           "invalid "
           "Error Code: INVALID_SESSION_ID' pendant la requete : " +
           std::string(kIndexQuery) + "\n",
       {"POST /services/Soap/u/54.0", std::string("GET ") + kIndexTarget, "GET " + page2}},
      {"later batch not json",
       std::nullopt,
       {200, IndexBatch("", page2)},
       {200, "{"},
       "[crm] User sync@example.com authenticated.\n[FTAL] Erreur 'parse error at line 1, column "
       "2: syntax error while parsing object key - unexpected end of input; expected string "
       "literal' pendant la requete : " +
           std::string(kIndexQuery) + "\n",
       {"POST /services/Soap/u/54.0", std::string("GET ") + kIndexTarget, "GET " + page2}},
      {"not done without next batch",
       std::nullopt,
       {200, R"({"totalSize":5000,"done":false,"records":[]})"},
       {},
       "[crm] User sync@example.com authenticated.\n[FTAL] Erreur 'query answer is not done but "
       "names no next batch' pendant la requete : " +
           std::string(kIndexQuery) + "\n",
       {"POST /services/Soap/u/54.0", std::string("GET ") + kIndexTarget}},
      {"batch named twice",
       std::nullopt,
       {200, IndexBatch("", page2)},
       {200, IndexBatch("", page2)},
       "[crm] User sync@example.com authenticated.\n[FTAL] Erreur 'query answer names a batch "
       "already read' pendant la requete : " +
           std::string(kIndexQuery) + "\n",
       {"POST /services/Soap/u/54.0", std::string("GET ") + kIndexTarget, "GET " + page2}},
  };
  for (Case& c : cases) {
    CrmStandIn crm;
    if (c.login) crm.SetLogin(*c.login);
    crm.SetGet(kIndexTarget, c.first);
    crm.SetGet(page2, c.second);
    std::string want = std::regex_replace(c.want, std::regex("URL"), crm.url());
    std::optional<std::string> error;
    Streams streams = Capture([&] { error = kestrelsync::testing::ErrorOr(Login(crm)); });
    // Guards the `*error` below; being an ASSERT, it also ends the test without running the
    // remaining cases.
    ASSERT_TRUE(error.has_value()) << c.name;
    std::string got;
    for (const std::string& line : ClientLines(streams.err)) got += line + "\n";
    // Login returns only the text, so the prefix is added here to compare the client lines and the
    // closing line as one string, order included.
    got += "[FTAL] " + *error + "\n";
    EXPECT_EQ(want, got) << c.name;
    EXPECT_EQ("", streams.out) << c.name;
    // The list of requests shows where the start-up stopped: nothing may follow the answer that
    // failed.
    EXPECT_EQ(c.requests, crm.ReceivedLines()) << c.name;
  }
}

// Midnight UTC of a civil date: the day count since 1970-01-01 times 86400 seconds.
TimePoint Day(int64_t year, unsigned month, unsigned day) {
  TimePoint t;
  t.unix_seconds = DaysFromCivil(year, month, day) * 86400;
  return t;
}

// A summary with a value for each field the record takes from it. The "not sent" texts, the slot
// count and the HA state have no place in kFullFields, so a body that started to include them
// would no longer match. The hostname holds <, >, & and quotes to exercise the JSON escaping.
pano::Summary FullSummary() {
  pano::Summary summary;
  summary.Serial = "013201001234";
  summary.Connected = true;
  summary.Hostname = "fw-paris<1>&\"x\"";
  summary.IpAddress = "10.0.0.1";
  summary.Uptime = "12 days, 3:04:05";
  summary.Model = "PA-440";
  summary.Family = "400";
  summary.SlotCount = 1;
  summary.Tag = "not sent";
  summary.CertificateValid = true;
  // 31 December 2024, 23:59:05 in a zone one hour ahead of UTC.
  summary.CertificateExpiryDate.unix_seconds =
      DaysFromCivil(2024, 12, 31) * 86400 + int64_t{22 * 3600 + 59 * 60 + 5};
  // The instant above is 22:59:05 UTC; these 3600 seconds bring it to the 23:59:05 that
  // kFullFields expects.
  summary.CertificateExpiryDate.offset = 3600;
  summary.CertificateExpiryDate.zone = "CET";
  summary.Versions.Sw = "11.1.2";
  summary.Versions.App = "not sent";
  summary.Ha.State = "active";
  return summary;
}

// Three entries that land in different fields. Threat Prevention is listed as active; Premium, of
// type SUP, fills the support fields and stays out of the active list; URL Filtering is listed as
// expired because of its flag, although its date, 2026-06-30, is the latest of the three. The
// earliest date, 2025-06-30, becomes Prochaine_expiration__c and the latest
// Derniere_expiration__c. The serial must equal that of FullSummary, or the push is refused.
pano::LicenseInfo FullLicence() {
  pano::LicenseInfo licence;
  licence.Serial = "013201001234";
  licence.DeviceName = "not sent";
  licence.Details = {
      {"Threat Prevention", "SUB", "Threat", false, Day(2025, 6, 30)},
      {"Premium", "SUP", "Premium support", false, Day(2026, 1, 31)},
      {"URL Filtering", "SUB", "PAN-DB", true, Day(2026, 6, 30)},
  };
  return licence;
}

constexpr char kFullFields[] =
    R"({"Adresse_IP__c":"10.0.0.1","Certificat_valide__c":true,)"
    R"("Connecte__c":true,"Date_expiration_certificat__c":"2024-12-31T23:59:05Z",)"
    R"("Derniere_expiration__c":"2026-06-30","Description_du_support__c":"Premium support",)"
    R"("Expiration_du_support__c":"2026-01-31","Famille__c":"400",)"
    R"("Licences_actives__c":"Threat Prevention","Licences_expires__c":"URL Filtering",)"
    R"("Modele__c":"PA-440","Nom_dhote__c":"fw-paris\u003c1\u003e\u0026\"x\"",)"
    R"("Numero_de_serie__c":"013201001234","Prochaine_expiration__c":"2025-06-30",)"
    R"("Support_expire__c":false,"Type_de_support__c":"Premium","Uptime__c":"12 days, 3:04:05",)"
    R"("Version_logiciel__c":"11.1.2"})";

// With nothing known, texts go out as "" and flags as false, while the certificate date and the
// last and next expiry dates are left out altogether. The support expiry is the exception among
// the dates: it is sent as "".
TEST(FirewallFields, WritesEveryFieldAndLeavesUnknownDatesOut) {
  const pano::Summary full = FullSummary();
  const pano::LicenseInfo licence = FullLicence();
  EXPECT_EQ(kFullFields, FirewallFields(full, licence).Body());

  pano::Summary bare;
  bare.Serial = "X";
  const pano::LicenseInfo no_licence{.Serial = "X", .DeviceName = {}, .Details = {}};
  EXPECT_EQ(R"({"Adresse_IP__c":"","Certificat_valide__c":false,"Connecte__c":false,)"
            R"("Description_du_support__c":"","Expiration_du_support__c":"","Famille__c":"",)"
            R"("Licences_actives__c":"","Licences_expires__c":"","Modele__c":"","Nom_dhote__c":"",)"
            R"("Numero_de_serie__c":"X","Support_expire__c":false,"Type_de_support__c":"",)"
            R"("Uptime__c":"","Version_logiciel__c":""})",
            FirewallFields(bare, no_licence).Body());
}

class PushToSalesforceTest : public ::testing::Test {
 protected:
  // The index answer has to be set before the login, which reads it at once. Clearing the received
  // requests afterwards lets each test count only what its own pushes send.
  void SetUp() override {
    crm_.SetGet(kIndexTarget, {200, kEmptyIndex});
    Capture([&] { sf_.emplace(Login(crm_).value()); });
    crm_.ClearReceived();
  }

  CrmStandIn crm_;
  std::optional<Crm> sf_;
};

TEST_F(PushToSalesforceTest, OutcomeOfEachAnswer) {
  // A creation sends the update's body plus the account. Compte__c goes in just before
  // Connecte__c, its alphabetical place, since the comparison is on the exact text.
  const std::string created = std::string(kFullFields)
                                  .insert(std::string_view(kFullFields).find("\"Connecte__c\""),
                                          R"("Compte__c":"0012p00002MLt0VAAT",)");
  const std::string update = std::string("PATCH ") + kSobjects + kKnownId;
  const std::string create = std::string("POST ") + kSobjects;
  const std::string refusal = R"([{"errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION",)"
                              R"("fields":["Modele__c"],"message":"Modele invalide"}])";
  const std::string gone =
      R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])";
  // No entry in the index leads to a creation. This differs from an entry with an empty Id, as in
  // "index without id", where the record exists but cannot be addressed, so neither an update nor
  // a creation is sent.
  const std::optional<std::string> not_indexed;  // a serial the index does not hold
  // One answer of the CRM and all that must follow from it. A 201 is not enough for a creation to
  // succeed: the rows below also need a JSON answer, an id that is a text and success set to true.
  // The last row's Id contains slashes, which would change the path of the request, so the client
  // rejects it before sending.
  struct Case {
    const char* name;
    std::optional<std::string> index_id;  // the Id the index holds for the serial
    Answer answer;
    std::string request;  // "" when nothing is sent
    Lines lines;
    Outcome want;
  } cases[] = {
      // clang-format off
      {"updated", kKnownId, {204, ""}, update, {}, {true, false}},
      {"created", not_indexed, {201, R"({"id":"a0B5g00000NEWIDAAA","errors":[],"success":true})"},
       create, {}, {true, true}},
      {"creation refused", not_indexed, {400, refusal}, create,
       {"[crm] request failed, 400", "[crm] Failed resp.body:  " + refusal,
        "[crm] failed to process http request, [crm] Error. http code: 400 Error Message:  Modele "
        "invalide Error Code: FIELD_CUSTOM_VALIDATION_EXCEPTION"},
       {false, false}},
      {"creation answer not json", not_indexed, {201, "Created", "text/plain"}, create,
       {"[crm] failed to process response data, parse error at line 1, column 1: syntax error "
        "while parsing value - invalid literal; last read: 'C'",
        "[crm] failed to parse response, parse error at line 1, column 1: syntax error while "
        "parsing value - invalid literal; last read: 'C'"},
       {false, false}},
      {"creation answer of the wrong shape", not_indexed, {201, R"({"id":7,"success":true})"}, create,
       {"[crm] failed to process response data, creation answer: id is not a text",
        "[crm] failed to parse response, creation answer: id is not a text"},
       {false, false}},
      {"creation unsuccessful", not_indexed,
       {201, R"({"id":"a0B5g00000NEWIDAAA","errors":[{"message":"no"}],"success":false})"}, create,
       {"[crm] unsuccessful", "[crm] failed to parse response, request was unsuccessful"},
       {false, false}},
      {"creation without id", not_indexed, {201, R"({"errors":[],"success":true})"}, create,
       {"[crm] unsuccessful", "[crm] failed to parse response, request was unsuccessful"},
       {false, false}},
      {"update refused", kKnownId, {404, gone}, update,
       {"[crm] request failed, 404", "[crm] Failed resp.body:  " + gone,
        "[crm] failed to process http request, [] , [crm] Error. http code: 404 Error Message:  "
        "The requested resource does not exist Error Code: NOT_FOUND"},
       {false, false}},
      {"update refused in plain text", kKnownId, {401, "Session expired", "text/plain"}, update,
       {"[crm] request failed, 401", "[crm] Failed resp.body:  Session expired",
        "[crm] failed to process http request, [] , Session expired"},
       {false, false}},
      {"index without id", "", {204, ""}, "", {}, {false, false}},
      {"index id not an id", "a0B5g00000/../../x", {204, ""}, "",
       {"[crm] record Id is not valid, update not sent"}, {false, false}},
      // clang-format on
  };
  for (const Case& c : cases) {
    crm_.ClearReceived();
    // Each case starts from an empty index, so the Id of an earlier case cannot turn a creation
    // into an update.
    sf_->mapSerialToID.clear();
    if (c.index_id) sf_->mapSerialToID[std::string(FullSummary().Serial)] = *c.index_id;
    // Both paths get the same answer, so a push that took the wrong one shows in the request line
    // and the body rather than in the answer.
    crm_.SetCreate(c.answer);
    crm_.SetUpdate(c.answer);
    Outcome result;
    Streams streams =
        Capture([&] { result = Seen(PushToSalesforce(*sf_, FullSummary(), FullLicence())); });
    EXPECT_EQ(c.want.success, result.success) << c.name;
    EXPECT_EQ(c.want.created, result.created) << c.name;
    EXPECT_EQ(c.lines, ClientLines(streams.err)) << c.name;
    EXPECT_EQ("", streams.out) << c.name;
    ExpectNoSecret(streams);
    std::vector<Received> received = crm_.received();
    // Nothing may reach the CRM in these cases, and the checks below would have no request to
    // read.
    if (c.request.empty()) {
      EXPECT_EQ(0u, received.size()) << c.name;
      continue;
    }
    ASSERT_EQ(1u, received.size()) << c.name;
    EXPECT_EQ(c.request, received[0].Line()) << c.name;
    // An update must not carry Compte__c, so the account already on the record is left as it is.
    EXPECT_EQ(c.index_id ? kFullFields : created, received[0].body) << c.name;
    // The session id from the login answer is the bearer token of each push.
    EXPECT_EQ(std::string("Bearer ") + kSessionId, received[0].Header("Authorization")) << c.name;
    EXPECT_EQ("application/json", received[0].Header("Content-Type")) << c.name;
  }
}

TEST_F(PushToSalesforceTest, LicenceOfAnotherSerialIsNotPushed) {
  pano::LicenseInfo other = FullLicence();
  other.Serial = "013201009999";
  // Tries a licence with a different serial and one with none: an empty serial is refused as a
  // mismatch too.
  for (const pano::LicenseInfo& licence : {other, pano::LicenseInfo{}}) {
    // Starts as a success so that the two checks below hold only if the push really returned a
    // failure.
    Outcome result{.success = true, .created = true};
    Streams streams =
        Capture([&] { result = Seen(PushToSalesforce(*sf_, FullSummary(), licence)); });
    EXPECT_FALSE(result.success) << licence.Serial;
    EXPECT_FALSE(result.created) << licence.Serial;
    EXPECT_EQ(
        "[ERRO] Pushing to salesforce aborted, trying to associate wrong serial asset summary and "
        "license usage\n",
        kestrelsync::testing::WithoutStamps(streams.out))
        << licence.Serial;
    EXPECT_EQ("", streams.err);
  }
  // Checked after both rounds: the refusal comes before any request, on either path.
  EXPECT_EQ(Lines{}, crm_.ReceivedLines());
}

TEST_F(PushToSalesforceTest, WriteThatCannotBeSentIsTold) {
  crm_.SetLogin(
      {200,
       crm::testing::LoginAnswer("https://127.0.0.1:1/services/Soap/u/54.0/00D", kSessionId, kUser),
       "text/xml"});
  // Built by hand because Login would also run the index query, which would fail against the
  // unreachable address before there was a Crm to push with.
  Crm unreachable{.sfClient = crm::CrmSession(crm_.url(), "kestrelsync", "54.0"),
                  .mapSerialToID = {}};
  // An ASSERT inside a lambda returns from the lambda only; the test would go on with a session
  // that is not open.
  Capture([&] { ASSERT_TRUE(unreachable.sfClient.OpenSession(kUser, kPassword, kToken).ok()); });

  Outcome result;
  Streams streams =
      Capture([&] { result = Seen(PushToSalesforce(unreachable, FullSummary(), FullLicence())); });
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.created);
  // The creation path: a POST to the object's collection.
  EXPECT_THAT(ClientLines(streams.err),
              ::testing::ElementsAre(::testing::StartsWith(
                  "[crm] failed to process http request, POST \"https://127.0.0.1:1/services/data/"
                  "v54.0/sobjects/PaloAlto_Firewall__c/\": ")));
  ExpectNoSecret(streams);

  // With the serial now in the index, the same push becomes a PATCH on the record's own path. Only
  // the start of the line is compared, since the rest is the transport's error text.
  unreachable.mapSerialToID[std::string(FullSummary().Serial)] = kKnownId;
  streams =
      Capture([&] { result = Seen(PushToSalesforce(unreachable, FullSummary(), FullLicence())); });
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.created);
  EXPECT_THAT(ClientLines(streams.err),
              ::testing::ElementsAre(::testing::StartsWith(
                  "[crm] failed to process http request, [] , PATCH \"https://127.0.0.1:1/services/"
                  "data/v54.0/sobjects/PaloAlto_Firewall__c/a0B5g00000KNOWNAAA\": ")));
  ExpectNoSecret(streams);
}

}  // namespace
}  // namespace kestrelsync::salesforce
