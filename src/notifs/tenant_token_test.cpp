/*
 * Checks how a tenant token is asked for and how its refusals are told. Plain function tests
 * compare the request's URL, form body and refusal text with literal strings. The fixture then
 * runs RequestTenantToken and postTeamsMessage against a loopback server whose token answer each
 * case sets beforehand, and counts what reaches the webhook path. A last test covers the webhook
 * helpers for retry delays and retired addresses.
 */
#include "notifs/tenant_token.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>

#include "core/log_capture_test.hpp"
#include "core/oauth_token.hpp"
#include "notifs/teams.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::notifs {
namespace {

// The secret holds an "&", which would end its form field early if it were sent unencoded.
const TenantAuth kAuth{.tenant = "contoso.onmicrosoft.com",
                       .client_id = "11111111-2222-3333-4444-555555555555",
                       .client_secret = "abc8Q~s&cret",
                       .authority = "https://login.microsoftonline.com"};

TEST(TenantToken, RequestForTheWorkflowsAudience) {
  EXPECT_EQ("https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token",
            TenantTokenUrl(kAuth));
  // The "&" of the secret becomes %26 while "~" stays as it is, and both slashes before ".default"
  // must survive as %2F%2F.
  EXPECT_EQ(
      "client_id=11111111-2222-3333-4444-555555555555&client_secret=abc8Q~s%26cret&scope=https%3A%"
      "2F%2Fservice.flow.microsoft.com%2F%2F.default&grant_type=client_credentials",
      TenantTokenRequestBody(kAuth));
}

TEST(TenantToken, RefusalsWithoutSecrets) {
  // TenantTokenRefusal expects a body that is already masked, so the lambda runs the two steps in
  // that order.
  auto shown = [](std::string_view body) {
    return TenantTokenRefusal(oauth::MaskTokenAnswer(body, kAuth.client_secret));
  };
  EXPECT_EQ(
      "invalid_client: AADSTS7000215: Invalid client secret provided.",
      shown(
          R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided.","error_codes":[7000215]})"));
  // This body is not JSON, so the masked body itself is the text. The secret is masked in its raw
  // and its form-encoded spelling.
  EXPECT_EQ("echo *** and ***", shown("echo abc8Q~s&cret and abc8Q~s%26cret"));
  EXPECT_EQ(R"({"access_token":"***"})", shown(R"({"access_token":"eyJ0"})"));
}

// A loopback identity platform and webhook: the token endpoint answers as the
// case says; every post to the webhook is counted.
class TenantTokenEndpoint : public ::testing::Test {
 protected:
  // Both handlers take the mutex because the server runs them on its own threads, while the test
  // body sets the answer and reads the count.
  void SetUp() override {
    server_.http().Post(".*/oauth2/v2.0/token",
                        [this](const httplib::Request&, httplib::Response& res) {
                          std::lock_guard lock(mutex_);
                          res.status = 200;
                          res.set_content(token_answer_, "application/json");
                        });
    server_.http().Post("/hook/.*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++posts_;
      res.set_content("1", "text/plain");
    });
    server_.Start();
  }

  testkit::TestServer server_;
  // Initialised from server_, so it must stay declared after it.
  testkit::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file()};
  testkit::ScopedEnv direct_{"NO_PROXY", "127.0.0.1,localhost"};
  std::mutex mutex_;
  std::string token_answer_;
  int posts_ = 0;
};

// A token answer that would not fit in memory's share, or a token that would
// add header lines of its own, is refused: the report is not posted.
TEST_F(TenantTokenEndpoint, RefusesAnOversizedAnswerAndATokenHoldingALineBreak) {
  // The errors show the address with its path masked, for the token endpoint as well.
  const std::string shown = server_.base_url() + "/***";
  // The same want_error is expected twice: in the returned lines and as the one logged line. The
  // oversized token has 2 * 1024 * 1024 = 2097152 letters against a limit of 1048576 bytes. In the
  // raw strings \r and \n are JSON escapes, so the line break exists only once the answer is
  // decoded.
  struct Case {
    std::string name;
    std::string answer;
    std::string want_error;
  } cases[] = {
      {"oversized", R"({"access_token":")" + std::string(size_t{2} * 1024 * 1024, 'k') + R"("})",
       "token answer from '" + shown + "' unusable: POST \"" + shown +
           "\": the token answer passed its limit of 1048576 bytes"},
      {"CR LF", R"({"token_type":"Bearer","access_token":"eyJ0\r\nX-Forged: yes"})",
       "token answer from '" + shown +
           "' unusable: token answer holds an access token with a control character"},
      {"LF", R"({"access_token":"eyJ0\nX-Forged: yes"})",
       "token answer from '" + shown +
           "' unusable: token answer holds an access token with a control character"},
  };
  TenantAuth auth = kAuth;
  auth.authority = server_.base_url();
  for (const Case& c : cases) {
    {
      // The lock ends with this block. Held across the request, it would block the handler that
      // has to send the answer, and the client would wait for it.
      std::lock_guard lock(mutex_);
      token_answer_ = c.answer;
    }
    HttpClient client;
    const Result<std::string, TenantTokenFailure> token = RequestTenantToken(client, auth);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_TRUE(token.error().answered) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.want_error}, token.error().lines) << c.name;
    // A run of the filler letter in the text would mean that part of the token leaked into it.
    EXPECT_EQ(std::string::npos, token.error().text.find("kkkk")) << c.name;

    // Capturing starts after the direct request, so the log compared below comes from
    // postTeamsMessage alone.
    const kestrelsync::testing::CapturedLog log;
    msftTeamsMessage message{.Title = "t", .Text = "x", .Facts = {}, .Sections = {}};
    const PostStatus posted =
        message.postTeamsMessage(server_.base_url() + "/hook/x", WebhookKind::kConnector, &auth);
    EXPECT_FALSE(posted.ok()) << c.name;
    EXPECT_EQ("[ERRO] " + c.want_error + "\n", kestrelsync::testing::WithoutStamps(log.out()))
        << c.name;
  }
  std::lock_guard lock(mutex_);
  // Read after the loop, so one count covers all three cases.
  EXPECT_EQ(0, posts_);
}

// A delay of -1 stands for no delay given and yields the default; 3600 is cut to 60.
TEST(Webhook, RetryDelayAndRetiredKinds) {
  EXPECT_EQ(kDefaultRetryAfterSeconds, RetryDelaySeconds(-1));
  EXPECT_EQ(0, RetryDelaySeconds(0));
  EXPECT_EQ(7, RetryDelaySeconds(7));
  EXPECT_EQ(60, RetryDelaySeconds(3600));
  for (const char* url :
       {"https://contoso.webhook.office.com/webhookb2/x/IncomingWebhook/y/z",
        "https://outlook.office.com/webhook/x", "https://OUTLOOK.office365.com/webhook/x",
        "https://prod-12.westeurope.logic.azure.com:443/workflows/x/triggers/manual"}) {
    EXPECT_TRUE(IsRetiredWebhookUrl(url)) << url;
  }
  // What counts is the host: a retired path on another host does not match, nor does a host that
  // merely begins with a retired name.
  for (const char* url : {"https://default0123.ab.environment.api.powerplatform.com:443/"
                          "powerautomate/automations/direct/workflows/x",
                          "https://127.0.0.1:8443/webhookb2/x",
                          "https://webhook.office.com.example.net/x", "nonsense"}) {
    EXPECT_FALSE(IsRetiredWebhookUrl(url)) << url;
  }
}

}  // namespace
}  // namespace kestrelsync::notifs
