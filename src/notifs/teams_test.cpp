/*
 * Exercises report delivery against a loopback HTTPS server and checks three things together: the
 * exact bytes received, the lines logged and the status returned. In the fixture, a test sets the
 * server's next answer, posts, then reads back what the handler stored; a mutex guards that shared
 * state because the handler runs on a server thread. The remaining tests need no accepted request:
 * they cover the kind setting, the choice by host, and posts that end without an answer. URL paths
 * carry the word SECRET so that a leak into a log or an error text is easy to detect.
 */
#include "notifs/teams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/error_text_test.hpp"
#include "core/log.hpp"
#include "core/log_capture_test.hpp"
#include "notifs/report.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::notifs {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a workflow keeps its posting right: in the path and in the sig
// parameter. None of these words may ever be logged.
constexpr char kWorkflowPath[] =
    "/workflows/wfSECRETid/triggers/manual/paths/invoke"
    "?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=sigSECRETvalue";
constexpr char kConnectorPath[] = "/webhookb2/hookSECRETid@tenant/IncomingWebhook/pathSECRET/owner";

// The three counts differ from one another, so a body that swaps two of them cannot match the
// expected bytes. The error count is left unset and is expected as 0.
Report SomeRun() {
  Report r;
  r.AppName = "kestrelsync";
  r.CountOnExternal = 3;
  r.UpdatedSF = 2;
  r.CreatedSF = 1;
  // 2024-05-01T08:00:00Z to 08:00:45Z, shown in Paris summer time whatever
  // the local zone, so that the bodies below are fixed bytes.
  r.BeginDate.unix_seconds = 1'714'550'400;
  r.EndDate.unix_seconds = 1'714'550'445;
  // 7200 s is two hours, which turns 08:00:00Z into the 10:00:00 both bodies expect; the two
  // instants lie 45 s apart, hence "45s".
  for (TimePoint* t : {&r.BeginDate, &r.EndDate}) {
    t->offset = 7200;
    t->zone = "CEST";
  }
  return r;
}

// SomeRun() as each kind of webhook receives it.
constexpr char kConnectorBody[] =
    "{\"title\":\"R\xc3\xa9sum\xc3\xa9 pour la t\xc3\xa2"
    "che kestrelsync\","
    "\"text\":\"Objets externes : \\u003cb\\u003e3\\u003c/b\\u003e\\u003c/br\\u003e"
    "Objets ajout\xc3\xa9s dans Salesforce : \\u003cb\\u003e1\\u003c/b\\u003e\\u003c/br\\u003e"
    "Objets mis \xc3\xa0 jour dans Salesforce : \\u003cb\\u003e2\\u003c/b\\u003e\\u003c/br\\u003e"
    "Objets en erreur non synchronis\xc3\xa9s : \\u003cb\\u003e0\\u003c/b\\u003e\\u003c/br\\u003e"
    "__________\\u003c/br\\u003e"
    "Date de d\xc3\xa9"
    "but : \\u003ci\\u003e01-05-2024 10:00:00\\u003c/i\\u003e\\u003c/br\\u003e"
    "Date de fin : \\u003ci\\u003e01-05-2024 10:00:45\\u003c/i\\u003e\\u003c/br\\u003e"
    "Dur\xc3\xa9"
    "e : \\u003ci\\u003e45s\\u003c/i\\u003e\"}";
// Keys stand in sorted order within each object, not in the order WorkflowBody lists them, so
// "attachments" precedes "type". The literals are split after some \x escapes because a hex escape
// swallows every hex digit that follows: unsplit, "\xa9" before "but" would also take the b.
constexpr char kWorkflowBody[] =
    "{\"attachments\":[{\"content\":{"
    "\"$schema\":\"http://adaptivecards.io/schemas/adaptive-card.json\","
    "\"body\":["
    "{\"size\":\"Medium\",\"text\":\"R\xc3\xa9sum\xc3\xa9 pour la t\xc3\xa2"
    "che kestrelsync\",\"type\":\"TextBlock\",\"weight\":\"Bolder\",\"wrap\":true},"
    "{\"facts\":["
    "{\"title\":\"Objets externes\",\"value\":\"3\"},"
    "{\"title\":\"Objets ajout\xc3\xa9s dans Salesforce\",\"value\":\"1\"},"
    "{\"title\":\"Objets mis \xc3\xa0 jour dans Salesforce\",\"value\":\"2\"},"
    "{\"title\":\"Objets en erreur non synchronis\xc3\xa9s\",\"value\":\"0\"},"
    "{\"title\":\"Date de d\xc3\xa9"
    "but\",\"value\":\"01-05-2024 10:00:00\"},"
    "{\"title\":\"Date de fin\",\"value\":\"01-05-2024 10:00:45\"},"
    "{\"title\":\"Dur\xc3\xa9"
    "e\",\"value\":\"45s\"}"
    "],\"type\":\"FactSet\"}"
    "],\"type\":\"AdaptiveCard\",\"version\":\"1.4\"},"
    "\"contentType\":\"application/vnd.microsoft.card.adaptive\",\"contentUrl\":null}],"
    "\"type\":\"message\"}";

// The reply the handler gives next. The default, a 200 with an empty body, would not count as
// acknowledged by a connector.
struct Answer {
  int status = 200;
  std::string body;
};

struct Received {
  std::string target, body, content_type, content_length, transfer_encoding;
};

// Each test gets its own server, answer and list of received requests, so the counts start at
// zero.
class TeamsDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default logger outlives the test, so its level is saved here and restored in TearDown.
    // At debug level, an expected log of "" also rules out stray debug lines.
    saved_level_ = log::Default().level();
    log::Default().SetLevel(log::Level::kDebug);
    server_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      received_.push_back({req.target, req.body, req.get_header_value("Content-Type"),
                           req.get_header_value("Content-Length"),
                           req.get_header_value("Transfer-Encoding")});
      res.status = answer_.status;
      // An empty body sets no content at all, which is how a workflow's 202 arrives.
      if (!answer_.body.empty()) res.set_content(answer_.body, "text/plain");
    });
    server_.Start();
  }
  void TearDown() override { log::Default().SetLevel(saved_level_); }

  // Posts SomeRun() and gives whether it was acknowledged and what was logged.
  std::pair<bool, std::string> Post(const std::string& url, const Answer& answer,
                                    WebhookKind kind = WebhookKind::kByHost) {
    {
      // The lock must be released before the post: the handler takes the same mutex, and the post
      // waits for the handler's answer, so holding it would block both.
      std::lock_guard lock(mutex_);
      answer_ = answer;
    }
    // Capturing has to begin before the send, or the lines it logs would be missed.
    const kestrelsync::testing::CapturedLog log;
    const PostStatus posted = SomeRun().SendTeamsReport(url, kind);
    const bool acknowledged = posted.ok();
    // error() may be read only on a failed status; the short circuit keeps it untouched after a
    // success.
    const bool answered = acknowledged || posted.error().answered;
    std::string logged = kestrelsync::testing::WithoutStamps(log.out());
    // No expected log contains this marker, so a transport failure shows up as a log mismatch with
    // its reason instead of passing for a plain refusal.
    if (!answered) logged += "NOT ANSWERED: " + posted.error().text;
    return {acknowledged, logged};
  }

  Received LastReceived() {
    std::lock_guard lock(mutex_);
    return received_.empty() ? Received{} : received_.back();
  }
  size_t ReceivedCount() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

  // The two lines a non-2xx status produces. The first message carries its own line feed and the
  // logger adds another, hence the blank line; an empty body still gives a line holding just the
  // level.
  std::string ErrorLines(int status, const std::string& body) const {
    return "[ERRO] Erreur pour la requete POST vers '" + server_.base_url() +
           "/***' code de retour HTTP : " + std::to_string(status) + "\n\n[ERRO] " + body + "\n";
  }

  // Members are built in declaration order: server_ must stay ahead of trust_, which asks it for
  // the path of its CA file.
  testkit::TestServer server_;
  testkit::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file()};
  // Keeps loopback requests away from any proxy the environment configures.
  testkit::ScopedEnv direct_{"NO_PROXY", "127.0.0.1,localhost"};
  log::Level saved_level_ = log::Level::kInfo;
  std::mutex mutex_;
  Answer answer_;
  std::vector<Received> received_;
};

// Every report goes out once, on a connection of its own, as the fixed bytes
// of its kind; the answer decides whether it counts as delivered. A loopback
// stand-in is not a workflow host: the kind makes it one.
TEST_F(TeamsDelivery, Answers) {
  const std::string bad_card = "{\"error\":{\"code\":\"InvalidRequestContent\"}}";
  // want and want_log vary independently. A connector answering 500 with "1" is acknowledged and
  // still logs the error lines, while "1\n" with 200 is refused in silence because the body must
  // match exactly. The loopback host is not a retired one, so no case expects the hint line.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): columns in reading order
    WebhookKind kind;
    Answer answer;
    bool want;
    std::string want_log;
  } cases[] = {
      {WebhookKind::kByHost, {200, "1"}, true, ""},
      {WebhookKind::kByHost, {200, "1\n"}, false, ""},
      {WebhookKind::kByHost, {200, "ok"}, false, ""},
      {WebhookKind::kByHost, {200, ""}, false, ""},
      {WebhookKind::kByHost, {201, "1"}, true, ""},
      {WebhookKind::kByHost, {500, "1"}, true, ErrorLines(500, "1")},
      {WebhookKind::kByHost, {404, ""}, false, ErrorLines(404, "")},
      {WebhookKind::kByHost, {400, "Bad payload: <b>"}, false, ErrorLines(400, "Bad payload: <b>")},
      {WebhookKind::kWorkflow, {202, ""}, true, ""},
      {WebhookKind::kWorkflow, {200, "anything"}, true, ""},
      {WebhookKind::kWorkflow, {500, "1"}, false, ErrorLines(500, "1")},
      {WebhookKind::kWorkflow, {400, bad_card}, false, ErrorLines(400, bad_card)},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    const bool workflow = c.kind == WebhookKind::kWorkflow;
    const std::string path = workflow ? kWorkflowPath : kConnectorPath;
    const std::string name = std::string(workflow ? "workflow " : "connector ") +
                             std::to_string(c.answer.status) + " '" + c.answer.body + "'";
    auto [acknowledged, logged] = Post(server_.base_url() + path, c.answer, c.kind);
    ++sent;
    EXPECT_EQ(c.want, acknowledged) << name;
    EXPECT_EQ(c.want_log, logged) << name;
    EXPECT_THAT(logged, Not(HasSubstr("SECRET"))) << name;
    // The server's list grows through the whole loop, so a second send in one case, say a retry
    // after the 500, would put the count ahead of sent.
    EXPECT_EQ(sent, ReceivedCount()) << name;
    // A fresh client per report: every report comes on a connection of its own.
    EXPECT_EQ(sent, server_.connections()) << name;
    const Received got = LastReceived();
    EXPECT_EQ(path, got.target) << name;
    EXPECT_EQ("application/json; charset=utf-8", got.content_type) << name;
    EXPECT_EQ(workflow ? kWorkflowBody : kConnectorBody, got.body) << name;
  }
  // Relies on the last case being a workflow one; a connector body has no attachments. With
  // exceptions turned off, bad JSON yields a discarded value, which the next line checks.
  const auto card = nlohmann::json::parse(LastReceived().body, nullptr, false);
  ASSERT_FALSE(card.is_discarded());
  EXPECT_EQ("AdaptiveCard", card["attachments"][0]["content"]["type"]);
}

TEST_F(TeamsDelivery, ConnectorRequestBytes) {
  const std::string url = server_.base_url() + kConnectorPath;
  auto [acknowledged, logged] = Post(url, {200, "1"});
  EXPECT_TRUE(acknowledged);
  const Received got = LastReceived();
  const std::string want_body = kConnectorBody;
  EXPECT_EQ(kConnectorPath, got.target);
  EXPECT_EQ("application/json; charset=utf-8", got.content_type);
  // The length counts UTF-8 bytes, not characters. Together with the absent Transfer-Encoding it
  // shows that the body is sent whole, not chunked.
  EXPECT_EQ(std::to_string(want_body.size()), got.content_length);
  EXPECT_EQ("", got.transfer_encoding);
  EXPECT_EQ(want_body, got.body);
  EXPECT_EQ(0u, got.body.find("{\"title\":\"R\xc3\xa9sum\xc3\xa9 pour la t\xc3\xa2"
                              "che "));
  EXPECT_EQ(std::string::npos, got.body.find_first_of("<>\n"));
  EXPECT_THAT(got.body, HasSubstr("\\u003cb\\u003e3\\u003c/b\\u003e\\u003c/br\\u003e"));
}

TEST(WebhookKind, ParsesTheSetting) {
  struct Case {
    const char* text;
    // nullopt marks a refused text. Matching is exact, so a capital letter or a leading space is
    // enough to be refused.
    std::optional<WebhookKind> want;
  } cases[] = {
      {"", WebhookKind::kByHost},
      {"connector", WebhookKind::kConnector},
      {"workflow", WebhookKind::kWorkflow},
      {"Workflow", std::nullopt},
      {" workflow", std::nullopt},
      {"auto", std::nullopt},
      {"teams", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<WebhookKind> kind = ParseWebhookKind(c.text);
    EXPECT_EQ(c.want, kestrelsync::testing::ValueOr(kind)) << c.text;
    if (!kind.ok()) {
      EXPECT_EQ(InvalidWebhookKindMessage(c.text), kind.error()) << c.text;
    }
  }
  // The loop compares the error with the function's own output, so the wording itself is pinned
  // here.
  EXPECT_EQ(
      "invalid TEAMS_WEBHOOK_KIND 'auto': expected connector or workflow (unset: chosen by the "
      "webhook's host)",
      InvalidWebhookKindMessage("auto"));
}

TEST(WebhookKind, ChosenByHostUnlessSet) {
  // The mixed-case host with a trailing dot matches once lowercased and stripped.
  // "evillogic.azure.com" ends with a workflow domain, but the character before it is "l" and not
  // a dot, so it stays a connector; "logic.azure.com.example.net" has the domain at the wrong end.
  struct Case {
    const char* host;
    WebhookKind by_host;
  } cases[] = {
      {"prod-12.westeurope.logic.azure.com", WebhookKind::kWorkflow},
      {"Prod-12.WestEurope.Logic.Azure.com.", WebhookKind::kWorkflow},
      {"prod-01.usgovvirginia.logic.azure.us", WebhookKind::kWorkflow},
      {"default0a1b2c.3d.environment.api.powerplatform.com", WebhookKind::kWorkflow},
      {"prod-00.westus.flow.microsoft.com", WebhookKind::kWorkflow},
      {"contoso.webhook.office.com", WebhookKind::kConnector},
      {"outlook.office.com", WebhookKind::kConnector},
      {"evillogic.azure.com", WebhookKind::kConnector},
      {"logic.azure.com.example.net", WebhookKind::kConnector},
      {"127.0.0.1", WebhookKind::kConnector},
      {"localhost", WebhookKind::kConnector},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.by_host, ResolveWebhookKind(WebhookKind::kByHost, c.host)) << c.host;
    // An explicit setting wins over the host, in both directions.
    EXPECT_EQ(WebhookKind::kConnector, ResolveWebhookKind(WebhookKind::kConnector, c.host))
        << c.host;
    EXPECT_EQ(WebhookKind::kWorkflow, ResolveWebhookKind(WebhookKind::kWorkflow, c.host)) << c.host;
  }
}

// A report that gets no answer: the error the run ends with, or "" when it
// was answered; what was logged, which must be nothing.
std::pair<std::string, std::string> PostUnanswered(const std::string& url, WebhookKind kind) {
  const kestrelsync::testing::CapturedLog log;
  const PostStatus posted = SomeRun().SendTeamsReport(url, kind);
  std::string logged = log.out();
  // An answered post gives an empty error, which fails the callers' checks on the error text.
  if (posted.ok() || posted.error().answered) return {"", logged};
  return {posted.error().text, logged};
}

TEST(TeamsNoAnswer, UnparsableUrlIsNotSentAndMasked) {
  // Each entry breaks differently: a space in the host, no scheme, a port that is not a number, no
  // host, and nothing at all.
  const char* urls[] = {
      "https://hooks example.com/pathSECRET?sig=sigSECRET",
      "hooks.example.com/pathSECRET?sig=sigSECRET",
      "https://hooks.example.com:44x/pathSECRET?sig=sigSECRET",
      "https:///pathSECRET?sig=sigSECRET",
      "",
  };
  for (const char* url : urls) {
    auto [error, logged] = PostUnanswered(url, WebhookKind::kByHost);
    EXPECT_EQ("parse \"***\": invalid URL", error) << url;
    EXPECT_EQ("", logged) << url;
  }
}

TEST(TeamsNoAnswer, FailedSendGivesTheMaskedError) {
  // The stand-in's certificate comes from a CA nobody trusts here.
  testkit::TestServer server;
  // This answer would satisfy both kinds, so an error can come only from the connection, not from
  // a refusal.
  server.http().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("1", "text/plain");
  });
  server.Start();
  testkit::ScopedEnv direct("NO_PROXY", "127.0.0.1,localhost");
  for (WebhookKind kind : {WebhookKind::kConnector, WebhookKind::kWorkflow}) {
    const std::string path = kind == WebhookKind::kWorkflow ? kWorkflowPath : kConnectorPath;
    auto [error, logged] = PostUnanswered(server.base_url() + path, kind);
    // Scheme, host and port stay readable; the path and query shrink to "***".
    EXPECT_THAT(error, AllOf(ContainsRegex("^POST \"https://127\\.0\\.0\\.1:[0-9]+/\\*\\*\\*\": "),
                             Not(HasSubstr("SECRET"))))
        << path;
    EXPECT_EQ("", logged) << path;
  }
}

}  // namespace
}  // namespace kestrelsync::notifs
