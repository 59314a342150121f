/*
 * Checks the parsers on their own and the two readers through real environment variables. Tables
 * list the accepted and refused inputs, and the full error texts are compared where their wording
 * matters to the person who starts the job. The reader tests set each variable their cases depend
 * on, also to the empty string, so that a value from the surrounding environment doesn't decide
 * the result.
 */
#include "app/service_settings.hpp"

#include <gtest/gtest.h>

#include "testkit/test_server.hpp"

namespace kestrelsync::app {
namespace {

// The refused texts each break one rule, such as a prefix, a missing part, a leading zero, a
// trailing space or too many digits on one side of the dot.
TEST(ParseApiVersion, DigitsDotDigits) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "54.0"},        {"62.0", "62.0"},    {"65.0", "65.0"},   {"9.0", "9.0"},
      {"100.0", "100.0"},  {"v62.0", nullptr},  {"62", nullptr},    {"62.", nullptr},
      {".0", nullptr},     {"062.0", nullptr},  {"62.0 ", nullptr}, {"6a.0", nullptr},
      {"1000.0", nullptr}, {"62.000", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> version = ParseApiVersion(c.text, "54.0");
    // The ASSERT in the other branch matters, because reading the value of a failed result would
    // not be valid.
    if (c.want == nullptr) {
      EXPECT_FALSE(version.ok()) << c.text;
    } else {
      ASSERT_TRUE(version.ok()) << c.text;
      EXPECT_EQ(c.want, *version);
    }
  }
  EXPECT_EQ("invalid SALESFORCE_API_VERSION 'v62': expected a version such as 62.0 (unset: 54.0)",
            ParseApiVersion("v62", "54.0").error());
  EXPECT_EQ(65, ApiVersionMajor("65.0"));
  EXPECT_EQ(54, ApiVersionMajor("54.0"));
}

// The fallback "x" is no valid Id, so it would stand out if it were returned in place of the given
// text.
TEST(ParseAccountId, FifteenOrEighteenLettersAndDigits) {
  EXPECT_EQ("0012p00002MLt0VAAT", *ParseAccountId("", "0012p00002MLt0VAAT"));
  EXPECT_EQ("001000000000001", *ParseAccountId("001000000000001", "x"));
  EXPECT_EQ("001000000000001AAA", *ParseAccountId("001000000000001AAA", "x"));
  // These have 13 and 17 characters, then a dash within 18, then a leading space that makes 16.
  for (const char* bad :
       {"0010000000001", "001000000000001AA", "001000000000001-AA", " 001000000000001"}) {
    EXPECT_FALSE(ParseAccountId(bad, "x").ok()) << bad;
  }
  EXPECT_EQ(
      "invalid SALESFORCE_ACCOUNT_ID 'abc': expected the 15- or 18-character Id of an account "
      "record (unset: 0012p00002MLt0VAAT)",
      ParseAccountId("abc", "0012p00002MLt0VAAT").error());
}

// Each row combines a key file, a client secret and a version. Rows with both credentials expect
// the key file to win, and the versions on either side of 65 show that only the SOAP login is
// bound by the limit.
TEST(ReadCrmSettings, KeyFileThenSecretThenSoapAndNoSoapFrom65) {
  struct Case {
    const char* key_file;
    const char* secret;
    const char* version;
    bool ok;
    CrmLogin login;
  } cases[] = {
      {"", "", "", true, CrmLogin::kSoap},
      {"", "s", "", true, CrmLogin::kClientCredentials},
      {"/k.pem", "s", "", true, CrmLogin::kJwtBearer},
      {"/k.pem", "", "66.0", true, CrmLogin::kJwtBearer},
      {"", "s", "65.0", true, CrmLogin::kClientCredentials},
      {"", "", "64.0", true, CrmLogin::kSoap},
      {"", "", "65.0", false, CrmLogin::kSoap},
      {"", "", "120.0", false, CrmLogin::kSoap},
  };
  // The variables are set anew for each row and last for one pass of the loop.
  for (const Case& c : cases) {
    testkit::ScopedEnv key("SALESFORCE_PRIVATE_KEY_FILE", c.key_file);
    testkit::ScopedEnv secret("SALESFORCE_CLIENT_SECRET", c.secret);
    testkit::ScopedEnv version("SALESFORCE_API_VERSION", c.version);
    testkit::ScopedEnv account("SALESFORCE_ACCOUNT_ID", "");
    Result<CrmSettings> settings = ReadCrmSettings("54.0", "0012p00002MLt0VAAT");
    ASSERT_EQ(c.ok, settings.ok()) << c.key_file << c.secret << c.version;
    // The refused rows differ only in the version, which the message must repeat as it was set.
    if (!c.ok) {
      EXPECT_EQ(std::string("SALESFORCE_API_VERSION ") + c.version +
                    " has no SOAP login() (removed in API version 65.0): set "
                    "SALESFORCE_PRIVATE_KEY_FILE (JWT bearer) or SALESFORCE_CLIENT_SECRET (client "
                    "credentials) to log in, or a version below 65.0",
                settings.error());
      continue;
    }
    EXPECT_EQ(c.login, settings->login);
    // An empty version expects the default passed in above, and the next check expects the flag to
    // stay false for it.
    EXPECT_EQ(*c.version ? c.version : "54.0", settings->api_version);
    EXPECT_EQ(*c.version != '\0', settings->api_version_set);
    EXPECT_EQ("0012p00002MLt0VAAT", settings->account_id);
  }
}

// The error column has three meanings: null for accepted, a text for that exact message, and an
// empty text for a refusal whose wording isn't compared.
TEST(ReadTeamsTenant, AllThreeOrNone) {
  struct Case {
    const char* tenant;
    const char* client;
    const char* secret;
    const char* authority;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "", "", "", nullptr},
      {"contoso.onmicrosoft.com", "c", "s", "", nullptr},
      {"t", "", "s", "",
       "TEAMS_TENANT_ID, TEAMS_CLIENT_ID and TEAMS_CLIENT_SECRET go together: TEAMS_CLIENT_ID is "
       "not set"},
      {"t", "c", "", "",
       "TEAMS_TENANT_ID, TEAMS_CLIENT_ID and TEAMS_CLIENT_SECRET go together: TEAMS_CLIENT_SECRET "
       "is not set"},
      {"", "", "s", "",
       "TEAMS_TENANT_ID, TEAMS_CLIENT_ID and TEAMS_CLIENT_SECRET go together: TEAMS_TENANT_ID is "
       "not set"},
      {"a/b", "c", "s", "",
       "invalid TEAMS_TENANT_ID 'a/b': expected the tenant's id or one of its domains"},
      {"t", "c", "s", "http://login.example",
       "invalid AZURE_AUTHORITY_HOST 'http://login.example': expected the https URL of an "
       "identity platform authority (unset: https://login.microsoftonline.com); it receives the "
       "client secret"},
      {"t", "c", "s", "https://login.example/?x=1", ""},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv tenant("TEAMS_TENANT_ID", c.tenant);
    testkit::ScopedEnv client("TEAMS_CLIENT_ID", c.client);
    testkit::ScopedEnv secret("TEAMS_CLIENT_SECRET", c.secret);
    testkit::ScopedEnv authority("AZURE_AUTHORITY_HOST", c.authority);
    Result<std::optional<notifs::TenantAuth>> read = ReadTeamsTenant();
    if (c.error != nullptr) {
      ASSERT_FALSE(read.ok()) << c.tenant << c.client << c.secret << c.authority;
      if (*c.error) {
        EXPECT_EQ(c.error, read.error());
      }
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    // Accepted rows have all three values or none, so the tenant alone tells whether settings are
    // expected. None set is a success without a value, not an error.
    EXPECT_EQ(*c.tenant != '\0', read->has_value());
  }
  // Declared after the loop, when its own variables are gone, to check an authority other than the
  // default; its trailing slash must be trimmed.
  testkit::ScopedEnv tenant("TEAMS_TENANT_ID", "t");
  testkit::ScopedEnv client("TEAMS_CLIENT_ID", "c");
  testkit::ScopedEnv secret("TEAMS_CLIENT_SECRET", "s");
  testkit::ScopedEnv authority("AZURE_AUTHORITY_HOST", "https://login.microsoftonline.us/");
  EXPECT_EQ("https://login.microsoftonline.us", (*ReadTeamsTenant())->authority);
}

}  // namespace
}  // namespace kestrelsync::app
