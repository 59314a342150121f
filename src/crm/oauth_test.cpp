/*
 * Checks the client credentials login at two levels. The first tests call the request encoder, the
 * login URL check and the two answer decoders directly, with tables of input and exact expected
 * text. The session tests then run a CrmSession against a loopback HTTPS server, which records
 * requests from its own threads, and compare the request sent, the resulting session state and the
 * lines written. A login has to succeed before the query test can send its bearer token. Secrets
 * carry recognisable upper-case marks, so a leak into output or error text can be found by a plain
 * search.
 */
#include "crm/oauth.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>

#include "core/error_text_test.hpp"
#include "crm/crm_stand_in_test.hpp"
#include "crm/session.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::crm {
namespace {

using testing::Answer;
using testing::Capture;
using testing::ClientLines;
using testing::Received;
using testing::Reply;
using testing::Streams;
using Lines = std::vector<std::string>;

// The "&" would end the form value early if it went out unencoded; the expected bodies therefore
// hold "%26".
constexpr char kClientId[] = "3MVG9KestrelSync.Client&Id";
// Holds the characters that form encoding must change: "+" becomes %2B, "&" becomes %26, "="
// becomes %3D and the space becomes "+".
constexpr char kSecret[] = "CLIENTsecret+&= 9";
// kSecret in its form-encoded shape. Masking has to know this one too, since a server that echoes
// the request body returns this text and not the raw secret.
constexpr char kSecretSent[] = "CLIENTsecret%2B%26%3D+9";
// The upper-case TOKEN in the middle lets a search find a fragment of the token, while the
// lower-case JSON key access_token and the messages that name it do not match.
constexpr char kAccessToken[] = "00D5g000004TOKEN!AQ0AQaccessTOKENvalue";
// kIndexQuery as it must appear in the request target: spaces as "+" and commas as %2C.
constexpr char kIndexTarget[] =
    "/services/data/v54.0/query?q=SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+Compte__c+FROM+"
    "PaloAlto_Firewall__c";
constexpr char kIndexQuery[] =
    "SELECT Name, Id, Numero_de_serie__c, Compte__c FROM PaloAlto_Firewall__c";

// A token answer as the CRM writes it, keys in its order.
std::string TokenAnswerBody(const std::string& instance_url,
                            const std::string& access_token = kAccessToken) {
  // The token comes first, after 17 characters of JSON, so a body cut at 30 bytes ends inside the
  // token's string. The tests of broken answers rely on this order.
  return R"({"access_token":")" + access_token +
         R"(","signature":"Ks1/ZJ0n4TuV3mw0qUS1dNhG0n3vxt5Yq+8Cjx6m2Sw=","scope":"api",)"
         R"("instance_url":")" +
         instance_url +
         R"(","id":"https://login.salesforce.com/id/00D5g000004ABCDEAA/0055g00000ABCDEAAA",)"
         R"("token_type":"Bearer","issued_at":"1765843200000"})";
}

// Searches both streams for the whole secrets and for two fragments, so a truncated or partly
// masked value is caught as well. The search is case-sensitive: the client id, which the login
// line prints, and the word client_secret do not trip it.
void ExpectNoSecret(const Streams& streams, const std::string& name) {
  for (const char* secret : {kSecret, kSecretSent, kAccessToken, "CLIENTsecret", "TOKEN"}) {
    EXPECT_EQ(std::string::npos, streams.out.find(secret)) << name << ": " << secret;
    EXPECT_EQ(std::string::npos, streams.err.find(secret)) << name << ": " << secret;
  }
}

TEST(TokenRequestBody, EncodesEveryValue) {
  EXPECT_EQ(
      "grant_type=client_credentials&client_id=3MVG9KestrelSync.Client%26Id&"
      "client_secret=CLIENTsecret%2B%26%3D+9",
      TokenRequestBody(kClientId, kSecret));
}

// An empty expected text means the URL is accepted. Loopback over https has to be accepted, or the
// session tests below could not log in to their own server. The generic hosts must be recognised
// despite upper case, an explicit port or a trailing dot, and the message repeats the URL as it
// was given.
TEST(CheckClientLoginUrl, OnlyTheOrgsOwnDomainOverHttps) {
  const std::string generic =
      "client credentials need the org's own domain as login URL "
      "(https://<domain>.my.salesforce.com), not ";
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"https://kestrel.my.salesforce.com", ""},
      {"https://kestrel--uat.sandbox.my.salesforce.com", ""},
      {"https://127.0.0.1:8443", ""},
      {"https://login.salesforce.com", generic + "https://login.salesforce.com"},
      {"https://test.salesforce.com", generic + "https://test.salesforce.com"},
      {"HTTPS://Login.Salesforce.COM:443", generic + "HTTPS://Login.Salesforce.COM:443"},
      {"https://login.salesforce.com.", generic + "https://login.salesforce.com."},
      {"http://kestrel.my.salesforce.com",
       "client credentials are only sent over https, not to http://kestrel.my.salesforce.com"},
      {"kestrel.my.salesforce.com",
       "client credentials are only sent over https, not to kestrel.my.salesforce.com"},
      {"", "client credentials are only sent over https, not to "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, kestrelsync::testing::ErrorText(CheckClientLoginUrl(c.url))) << c.url;
  }
}

// The instance URL is reduced to its origin: a port such as 8443 stays, path and query go, and an
// upper-case scheme comes back in lower case. An access_token that is a number or an empty text
// counts as absent.
TEST(DecodeTokenAnswer, KeepsTokenAndInstanceOrigin) {
  struct Case {
    std::string body;
    std::string token;
    std::string instance;
    // Parse errors give position and cause only. The JSON library's own message goes on to quote
    // the last text read, which for the body cut inside its token would be the token; column 46 is
    // one past that body's 45 characters.
    std::string error;
  } cases[] = {
      {TokenAnswerBody("https://kestrel.my.salesforce.com"), kAccessToken,
       "https://kestrel.my.salesforce.com", ""},
      {TokenAnswerBody("https://kestrel.my.salesforce.com:8443/services/x?y"), kAccessToken,
       "https://kestrel.my.salesforce.com:8443", ""},
      {TokenAnswerBody("HTTPS://kestrel.my.salesforce.com/"), kAccessToken,
       "https://kestrel.my.salesforce.com", ""},
      {R"({"access_token":"00D5g000004TOKEN!AQ0AQaccess)", "", "",
       "token answer is not JSON: parse error at line 1, column 46: syntax error while parsing "
       "value - invalid string: missing closing quote"},
      {"", "", "",
       "token answer is not JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"<html>Service Unavailable</html>", "", "",
       "token answer is not JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal"},
      {R"(["00D5g000004TOKEN!AQ0AQaccessTOKENvalue"])", "", "",
       "token answer is not a JSON object"},
      {R"({"instance_url":"https://kestrel.my.salesforce.com"})", "", "",
       "token answer holds no access_token"},
      {R"({"access_token":12,"instance_url":"https://kestrel.my.salesforce.com"})", "", "",
       "token answer holds no access_token"},
      {R"({"access_token":"","instance_url":"https://kestrel.my.salesforce.com"})", "", "",
       "token answer holds no access_token"},
      {R"({"access_token":"00D5g000004TOKEN!AQ0AQaccessTOKENvalue","token_type":"Bearer"})", "", "",
       "token answer holds no instance_url"},
      {TokenAnswerBody("http://kestrel.my.salesforce.com"), "", "",
       "token answer names an instance that is not an https URL: "
       "http://kestrel.my.salesforce.com"},
      {TokenAnswerBody("kestrel.my.salesforce.com"), "", "",
       "token answer names an instance that is not an https URL: kestrel.my.salesforce.com"},
      {TokenAnswerBody("https://"), "", "",
       "token answer names an instance that is not an https URL: https://"},
  };
  for (const Case& c : cases) {
    Result<TokenAnswer> answer = DecodeTokenAnswer(c.body);
    const std::string error = kestrelsync::testing::ErrorText(answer);
    // The answer may be dereferenced only when it is ok; a failure is compared as an empty token
    // and an empty instance, matching the table's error rows.
    EXPECT_EQ(c.token, answer.ok() ? answer->access_token : "") << c.body;
    EXPECT_EQ(c.instance, answer.ok() ? answer->instance_url : "") << c.body;
    EXPECT_EQ(c.error, error) << c.body;
    // Checked apart from the exact text, so that the rule still holds if someone later adapts an
    // expected message.
    EXPECT_EQ(std::string::npos, error.find("TOKEN")) << c.body;
  }
}

// Three shapes are told apart: the OAuth object with a text "error", the REST API's list of
// message and errorCode, and everything else, whose body becomes the text unchanged with code and
// message empty. A numeric "error" falls into the last group, and a missing error_description
// leaves the message empty but keeps the code.
TEST(ParseTokenError, ReadsTheOAuthErrorObject) {
  struct Case {
    long status;
    std::string body;
    std::string text;
    std::string code;
    std::string message;
  } cases[] = {
      {400, R"({"error":"invalid_client","error_description":"invalid client credentials"})",
       "[crm] Error. http code: 400 Error Message:  invalid client credentials Error Code: "
       "invalid_client",
       "invalid_client", "invalid client credentials"},
      {400, R"({"error":"invalid_grant","error_description":"no client credentials user enabled"})",
       "[crm] Error. http code: 400 Error Message:  no client credentials user enabled Error "
       "Code: invalid_grant",
       "invalid_grant", "no client credentials user enabled"},
      {400, R"({"error":"unsupported_grant_type"})",
       "[crm] Error. http code: 400 Error Message:   Error Code: unsupported_grant_type",
       "unsupported_grant_type", ""},
      {403, R"([{"message":"Forbidden","errorCode":"FORBIDDEN"}])",
       "[crm] Error. http code: 403 Error Message:  Forbidden Error Code: FORBIDDEN", "FORBIDDEN",
       "Forbidden"},
      {503, "Service Unavailable", "Service Unavailable", "", ""},
      {400, R"({"error":12})", R"({"error":12})", "", ""},
  };
  for (const Case& c : cases) {
    CrmError error = ParseTokenError(c.status, c.body);
    EXPECT_EQ(c.text, error.text) << c.body;
    EXPECT_EQ(c.status, error.status) << c.body;
    EXPECT_EQ(c.code, error.code) << c.body;
    EXPECT_EQ(c.message, error.message) << c.body;
  }
}

// A loopback CRM with a scripted token endpoint; every other GET answers an
// empty query batch. Keeps every request it receives.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    // The default answer names this server as the instance, so that queries after a login come
    // back here. It can be built only once server_ exists, hence in the constructor body.
    token_ = {200, TokenAnswerBody(server_.base_url())};
    // Passes the address of token_ so that record() reads it under the lock; the reply is then
    // written from a copy, without holding the lock. Both handlers are registered before the
    // server starts.
    server_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply(record(req, &token_), res);
    });
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, nullptr);
      res.set_content(R"({"totalSize":0,"done":true,"records":[]})", "application/json");
    });
    server_.Start();
  }

  std::string url() const { return server_.base_url(); }
  std::string host() const { return server_.host(); }
  // Takes effect for POSTs that arrive afterwards, so a test calls it before the login it wants to
  // script.
  void SetToken(Answer answer) {
    std::lock_guard lock(mutex_);
    token_ = std::move(answer);
  }
  // Returns a copy, which a test can inspect while server threads go on recording.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Lets a test count from zero again, for example to look at a query without the login before it.
  void ClearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  // Stores the request and copies the answer in one locked step. The return value is built before
  // the lock is released, so a concurrent SetToken cannot change it halfway. A null answer is for
  // callers that write their own response.
  Answer record(const httplib::Request& req, const Answer* answer) {
    std::lock_guard lock(mutex_);
    received_.push_back(Received{req.method, req.target, req.body, req.headers});
    return answer != nullptr ? *answer : Answer{};
  }

  // Guards token_ and received_, which test and server threads share; mutable because the const
  // received() locks it too.
  mutable std::mutex mutex_;
  Answer token_;
  std::vector<Received> received_;
  // Declared after the data its handlers use, so it is destroyed before them; moving it up would
  // let a handler outlive the mutex and the list.
  testkit::TestServer server_;
  // Reads server_'s CA file, so it must stay declared after server_. The variable makes the client
  // accept the test server's certificate.
  testkit::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file()};
};

// The leading "::" is needed: inside this namespace plain "testing" finds kestrelsync::testing and
// not GoogleTest.
class ClientSessionTest : public ::testing::Test {
 protected:
  // The suffix goes behind the server's URL, to try login URLs that are written differently but
  // mean the same.
  CrmSession Session(const std::string& suffix = "") {
    return CrmSession(crm_.url() + suffix, kClientId, "54.0");
  }

  TokenEndpoint crm_;
};

TEST_F(ClientSessionTest, PostsTheClientCredentialsAndQueriesWithTheToken) {
  // The trailing slash must be dropped by the session; otherwise the target checked below would
  // start with a double slash.
  CrmSession session = Session("/");
  std::optional<CrmError> error;
  Streams streams =
      Capture([&] { error = kestrelsync::testing::ErrorOr(session.OpenClientSession(kSecret)); });

  // The message is evaluated only when the check fails, so error is not dereferenced while it is
  // empty.
  EXPECT_FALSE(error.has_value()) << error->text;
  EXPECT_TRUE(session.authenticated());
  EXPECT_EQ(crm_.url(), session.instance_url());
  // A token answer carries no user name, unlike the password login's answer, so the name stays
  // empty and the login line names the client instead.
  EXPECT_EQ("", session.user_name());
  EXPECT_EQ(
      Lines{std::string("[crm] Client ") + kClientId + " authenticated on " + crm_.host() + "."},
      ClientLines(streams.err));
  EXPECT_EQ("", streams.out);
  ExpectNoSecret(streams, "login");

  std::vector<Received> received = crm_.received();
  // Must be an ASSERT: the lines below index the first element.
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ("POST /services/oauth2/token", received[0].Line());
  EXPECT_EQ("application/x-www-form-urlencoded", received[0].Header("Content-Type"));
  EXPECT_EQ("<none>", received[0].Header("Authorization"));
  EXPECT_EQ(std::string("grant_type=client_credentials&client_id=3MVG9KestrelSync.Client%26Id&"
                        "client_secret=") +
                kSecretSent,
            received[0].body);

  crm_.ClearReceived();
  std::optional<CrmError> query_error;
  streams =
      Capture([&] { query_error = kestrelsync::testing::ErrorOr(session.RunQuery(kIndexQuery)); });
  EXPECT_FALSE(query_error.has_value()) << query_error->text;
  received = crm_.received();
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(std::string("GET ") + kIndexTarget, received[0].Line());
  // Shows that the token from the login answer is the one the session uses for its REST requests.
  EXPECT_EQ(std::string("Bearer ") + kAccessToken, received[0].Header("Authorization"));
}

// Refusals give the CRM's error and log the status and body; accepted but unusable answers give
// the decoder's error. Either way the session must stay unauthenticated.
TEST_F(ClientSessionTest, RefusedOrUnreadableAnswers) {
  const std::string invalid_client =
      R"({"error":"invalid_client","error_description":"invalid client credentials"})";
  const std::string invalid_grant =
      R"({"error":"invalid_grant","error_description":"no client credentials user enabled"})";
  // A complete token answer, reused with status 500 to show that the status decides before the
  // body does. The token in it must then be masked as "***" in both the error and the log line.
  const std::string good = TokenAnswerBody(crm_.url());
  struct Case {
    const char* name;
    Answer answer;
    std::string error;
    // Compared as a whole list, so order and count matter. The cut answer logs two lines: 30 bytes
    // arrive and 40 are still owed, so the transfer error comes first, then the parse error at
    // column 31.
    Lines lines;
  } cases[] = {
      {"invalid client",
       {400, invalid_client},
       "[crm] Error. http code: 400 Error Message:  invalid client credentials Error Code: "
       "invalid_client",
       {"[crm] request failed, 400", "[crm] Failed resp.body:  " + invalid_client}},
      {"invalid grant",
       {400, invalid_grant},
       "[crm] Error. http code: 400 Error Message:  no client credentials user enabled Error "
       "Code: invalid_grant",
       {"[crm] request failed, 400", "[crm] Failed resp.body:  " + invalid_grant}},
      {"refusal holding a token",
       {500, good},
       TokenAnswerBody(crm_.url(), "***"),
       {"[crm] request failed, 500",
        "[crm] Failed resp.body:  " + TokenAnswerBody(crm_.url(), "***")}},
      {"refusal echoing the secret",
       {401, std::string("bad client_secret=") + kSecretSent, "text/plain"},
       "bad client_secret=***",
       {"[crm] request failed, 401", "[crm] Failed resp.body:  bad client_secret=***"}},
      {"not json",
       {200, "<html>Service Unavailable</html>", "text/html"},
       "token answer is not JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal",
       {"[crm] error occurred parsing login response, token answer is not JSON: parse error at "
        "line 1, column 1: syntax error while parsing value - invalid literal"}},
      {"no access token",
       {200, R"({"instance_url":")" + crm_.url() + R"("})"},
       "token answer holds no access_token",
       {"[crm] error occurred parsing login response, token answer holds no access_token"}},
      {"no instance",
       {200, R"({"access_token":")" + std::string(kAccessToken) + R"("})"},
       "token answer holds no instance_url",
       {"[crm] error occurred parsing login response, token answer holds no instance_url"}},
      {"instance over http",
       {200, TokenAnswerBody("http://127.0.0.1:1")},
       "token answer names an instance that is not an https URL: http://127.0.0.1:1",
       {"[crm] error occurred parsing login response, token answer names an instance that is "
        "not an https URL: http://127.0.0.1:1"}},
      {"cut short",
       {200, good.substr(0, 30), "application/json", 40},
       "token answer is not JSON: parse error at line 1, column 31: syntax error while parsing "
       "value - invalid string: missing closing quote",
       {"[crm] error occurred reading response data, POST \"" + crm_.url() +
            "/services/oauth2/token\": transfer closed with 40 bytes remaining to read",
        "[crm] error occurred parsing login response, token answer is not JSON: parse error at "
        "line 1, column 31: syntax error while parsing value - invalid string: missing closing "
        "quote"}},
  };
  for (const Case& c : cases) {
    crm_.SetToken(c.answer);
    // A new session for each case, so no state from an earlier login can affect authenticated().
    CrmSession session = Session();
    std::optional<CrmError> error;
    Streams streams =
        Capture([&] { error = kestrelsync::testing::ErrorOr(session.OpenClientSession(kSecret)); });
    // Stops here when the login unexpectedly succeeds, since the next line dereferences the error.
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(c.error, error->text) << c.name;
    EXPECT_FALSE(session.authenticated()) << c.name;
    EXPECT_EQ(c.lines, ClientLines(streams.err)) << c.name;
    EXPECT_EQ("", streams.out) << c.name;
    ExpectNoSecret(streams, c.name);
    // ExpectNoSecret looks at the streams only; the error text reaches the caller by another way
    // and needs its own check.
    EXPECT_EQ(std::string::npos, error->text.find(kAccessToken)) << c.name;
  }
}

// The URL check has to refuse before a request is built. The expected line for the URL with a
// trailing slash lacks that slash, because the session's constructor has already removed it.
TEST_F(ClientSessionTest, SendsNothingToAGenericLoginHostOrOverHttp) {
  struct Case {
    const char* url;
    std::string line;
  } cases[] = {
      {"https://login.salesforce.com",
       "[crm] client credentials need the org's own domain as login URL "
       "(https://<domain>.my.salesforce.com), not https://login.salesforce.com"},
      {"https://test.salesforce.com/",
       "[crm] client credentials need the org's own domain as login URL "
       "(https://<domain>.my.salesforce.com), not https://test.salesforce.com"},
      {"http://127.0.0.1:1",
       "[crm] client credentials are only sent over https, not to http://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    CrmSession session(c.url, kClientId, "54.0");
    std::optional<CrmError> error;
    Streams streams =
        Capture([&] { error = kestrelsync::testing::ErrorOr(session.OpenClientSession(kSecret)); });
    ASSERT_TRUE(error.has_value()) << c.url;
    // Status 0 means that no HTTP answer was involved.
    EXPECT_EQ(0, error->status) << c.url;
    EXPECT_EQ(Lines{c.line}, ClientLines(streams.err)) << c.url;
    EXPECT_EQ("[crm] " + error->text, c.line) << c.url;
    ExpectNoSecret(streams, c.url);
  }
}

// Either login, when its request cannot be sent, says so on the client's line
// and in the error, and leaves no secret on either stream.
TEST(CrmLogin, LoginThatCannotBeSentIsTold) {
  struct Case {
    const char* name;
    const char* client_id;
    // std::function lets two lambdas of different types share one table and one loop.
    std::function<CrmStatus(CrmSession&)> login;
    // Only the start is fixed; the rest is the transport's own wording for the failed connection.
    const char* want_start;
  } cases[] = {
      {"password login", "kestrelsync",
       [](CrmSession& session) {
         return session.OpenSession(testing::kUser, testing::kPassword, testing::kToken);
       },
       "POST \"https://127.0.0.1:1/services/Soap/u/54.0\": "},
      {"client credentials", kClientId,
       [](CrmSession& session) { return session.OpenClientSession(kSecret); },
       "POST \"https://127.0.0.1:1/services/oauth2/token\": "},
  };
  for (const Case& c : cases) {
    // The URL is https so that it passes both logins' URL checks and the failure comes from
    // connecting to port 1, where no server is expected.
    CrmSession session("https://127.0.0.1:1", c.client_id, "54.0");
    std::optional<CrmError> error;
    Streams streams = Capture([&] { error = kestrelsync::testing::ErrorOr(c.login(session)); });
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(0, error->status) << c.name;
    // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(0u, error->text.rfind(c.want_start, 0)) << c.name << ": " << error->text;
    EXPECT_EQ(Lines{"[crm] error occurred submitting request, " + error->text},
              ClientLines(streams.err))
        << c.name;
    ExpectNoSecret(streams, c.name);
    testing::ExpectNoSecret(streams);
  }
}

}  // namespace
}  // namespace kestrelsync::crm
