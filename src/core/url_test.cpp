/*
 * Checks the URL helpers with tables of inputs and expected strings: encoding, splitting, the
 * https check and the two ways of masking. Most tables mix ordinary URLs with ones that are
 * malformed or carry user info, since the masked result must not show a password in either case.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace kestrelsync::url {
namespace {

TEST(QueryEscape, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(
      "SELECT+Name%2C+Id%2C+Numero_de_serie__c%2C+Compte__c+FROM+PaloAlto_Firewall__c",
      QueryEscape("SELECT Name, Id, Numero_de_serie__c, Compte__c FROM PaloAlto_Firewall__c"));
  // "é" is two bytes in UTF-8, each encoded by itself, hence %C3%A9.
  EXPECT_EQ("a-_.~%26%23%2B%25%C3%A9%3C%2F%3E", QueryEscape("a-_.~&#+%é</>"));
  EXPECT_EQ("type=keygen&user=admin&password=p%26ss+word",
            EncodeForm({{"type", "keygen"}, {"user", "admin"}, {"password", "p&ss word"}}));
}

// Covers an "@" inside the path, which must not be read as the end of user info, and a port that
// is not a number, which makes Parse fail and so hides the whole text, host included.
TEST(MaskPath, ShowsOnlySchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://example.webhook.office.com/webhookb2/abc@def/IncomingWebhook/x/y",
       "https://example.webhook.office.com/***"},
      {"https://prod-12.westeurope.logic.azure.com:443/workflows/abc/triggers/manual/paths/invoke"
       "?api-version=2016-06-01&sig=SECRET",
       "https://prod-12.westeurope.logic.azure.com:443/***"},
      {"https://127.0.0.1:8443/hook?x=1", "https://127.0.0.1:8443/***"},
      {"https://user:pw@host/path", "https://host/***"},
      {"https://[::1]:9/p", "https://[::1]:9/***"},
      {"not a url", "***"},
      {"", "***"},
      {"https:///nohost", "***"},
      {"https://host:port/x", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, MaskPath(c.url)) << c.url;
}

// Besides the hidden values, the table pins what must survive: the order of the fields, the
// fragment, and parameters such as "monkey" whose names only contain a secret one.
TEST(MaskSecrets, HidesSecretQueryValuesAndUserInfo) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://pano/api/?type=keygen&user=admin&password=s3cret",
       "https://pano/api/?type=keygen&user=admin&password=***"},
      {"https://pano/api?key=ABC&type=op&cmd=<x/>", "https://pano/api?key=***&type=op&cmd=<x/>"},
      {"https://h/p?sig=abc#frag", "https://h/p?sig=***#frag"},
      {"https://u:pw@h/p", "https://h/p"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?monkey=1", "https://h/p?monkey=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, MaskSecrets(c.url)) << c.url;
}

TEST(Parse, SplitsTheParts) {
  auto parts = Parse("https://na1.my.salesforce.com:8443/services/Soap/u/54.0/00D?x=1#f");
  // Stops the test here on failure, because the lines below read through the result.
  ASSERT_TRUE(parts);
  EXPECT_EQ("https", parts->scheme);
  EXPECT_EQ("na1.my.salesforce.com", parts->host);
  EXPECT_EQ("8443", parts->port);
  EXPECT_EQ("/services/Soap/u/54.0/00D", parts->path);
  // The query ends before "#f"; UrlParts has no field for the fragment.
  EXPECT_EQ("x=1", parts->query);
  // An empty scheme and one that starts with a digit are both refused.
  EXPECT_FALSE(Parse("://host"));
  EXPECT_FALSE(Parse("1http://host"));
}

TEST(HttpsOrigin, OnlyHttpsUrlsWithAHost) {
  struct Case {
    const char* url;
    const char* want;  // "" when refused
  } cases[] = {
      {"https://kestrel.my.salesforce.com", "https://kestrel.my.salesforce.com"},
      {"HTTPS://Kestrel.my.salesforce.com:8443/services/x?y",
       "https://Kestrel.my.salesforce.com:8443"},
      {"https://user:pw@[::1]:9/p", "https://[::1]:9"},
      {"http://kestrel.my.salesforce.com", ""},
      {"kestrel.my.salesforce.com", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Result<std::string> origin = HttpsOrigin(c.url);
    EXPECT_EQ(c.want, origin.ok() ? *origin : std::string()) << c.url;
    if (!origin.ok()) {
      EXPECT_EQ("not an https URL", origin.error()) << c.url;
    }
  }
}

}  // namespace
}  // namespace kestrelsync::url
