#include "notifs/tenant_token.hpp"

#include <gtest/gtest.h>

#include "notifs/teams.hpp"

namespace kestrelsync::notifs {
namespace {

const TenantAuth kAuth{.tenant = "contoso.onmicrosoft.com",
                       .client_id = "11111111-2222-3333-4444-555555555555",
                       .client_secret = "abc8Q~s&cret",
                       .authority = "https://login.microsoftonline.com"};

TEST(TenantToken, RequestForTheWorkflowsAudience) {
  EXPECT_EQ("https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token",
            TenantTokenUrl(kAuth));
  EXPECT_EQ(
      "client_id=11111111-2222-3333-4444-555555555555&client_secret=abc8Q~s%26cret&scope=https%3A%"
      "2F%2Fservice.flow.microsoft.com%2F%2F.default&grant_type=client_credentials",
      TenantTokenRequestBody(kAuth));
}

TEST(TenantToken, AnswersAndRefusalsWithoutSecrets) {
  EXPECT_EQ("eyJ0", *DecodeTenantToken(R"({"token_type":"Bearer","access_token":"eyJ0"})"));
  EXPECT_EQ("token answer holds no access_token", DecodeTenantToken("{}").error());
  EXPECT_EQ("token answer is not a JSON object", DecodeTenantToken(R"(["eyJ0")").error());
  EXPECT_EQ(
      "invalid_client: AADSTS7000215: Invalid client secret provided.",
      TenantTokenRefusal(
          R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided.","error_codes":[7000215]})",
          kAuth.client_secret));
  EXPECT_EQ("echo *** and ***",
            TenantTokenRefusal("echo abc8Q~s&cret and abc8Q~s%26cret", kAuth.client_secret));
  EXPECT_EQ(R"({"access_token":"***"})",
            TenantTokenRefusal(R"({"access_token":"eyJ0"})", kAuth.client_secret));
}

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
  for (const char* url : {"https://default0123.ab.environment.api.powerplatform.com:443/"
                          "powerautomate/automations/direct/workflows/x",
                          "https://127.0.0.1:8443/webhookb2/x",
                          "https://webhook.office.com.example.net/x", "nonsense"}) {
    EXPECT_FALSE(IsRetiredWebhookUrl(url)) << url;
  }
}

}  // namespace
}  // namespace kestrelsync::notifs
