#include "crm/jwt.hpp"

#include "core/limits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sandbox/tls.hpp"
#include "testkit/test_server.hpp"

namespace kestrelsync::crm {
namespace {

std::string Base64UrlDecode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

TEST(Base64Url, NoPaddingUrlAlphabet) {
  EXPECT_EQ("", Base64Url(""));
  EXPECT_EQ("Zg", Base64Url("f"));
  EXPECT_EQ("Zm8", Base64Url("fo"));
  EXPECT_EQ("Zm9v", Base64Url("foo"));
  EXPECT_EQ("Zm9vYg", Base64Url("foob"));
  EXPECT_EQ("-_8", Base64Url("\xfb\xff"));
  EXPECT_EQ("eyJhbGciOiJSUzI1NiJ9", Base64Url(R"({"alg":"RS256"})"));
}

TEST(JwtAudience, TheLoginUrlsHttpsOrigin) {
  EXPECT_EQ("https://login.salesforce.com", *JwtAudience("https://login.salesforce.com"));
  EXPECT_EQ("https://test.salesforce.com", *JwtAudience("https://Test.Salesforce.com/"));
  EXPECT_EQ("https://acme.my.salesforce.com:8443",
            *JwtAudience("https://acme.my.salesforce.com:8443/path"));
  EXPECT_EQ("a JWT assertion is only sent over https, not to http://login.salesforce.com",
            JwtAudience("http://login.salesforce.com").error());
  EXPECT_FALSE(JwtAudience("login.salesforce.com").ok());
}

TEST(SigningKey, SignsAnAssertionItsPublicHalfVerifies) {
  const std::string pem = sandbox::MakeRsaKeyPem();
  Result<SigningKey> key = SigningKey::FromPem(pem);
  ASSERT_TRUE(key.ok()) << key.error();
  Result<std::string> assertion = JwtAssertion(*key, "3MVG9client", "integration@example.com",
                                               "https://login.salesforce.com", 1800000000);
  ASSERT_TRUE(assertion.ok()) << assertion.error();
  const size_t first = assertion->find('.');
  const size_t second = assertion->find('.', first + 1);
  ASSERT_NE(std::string::npos, second);
  EXPECT_EQ(R"({"alg":"RS256"})", Base64UrlDecode(assertion->substr(0, first)));
  EXPECT_EQ(
      R"({"aud":"https://login.salesforce.com","exp":1800000000,"iss":"3MVG9client","sub":"integration@example.com"})",
      Base64UrlDecode(assertion->substr(first + 1, second - first - 1)));
  const std::string signature = Base64UrlDecode(assertion->substr(second + 1));
  EXPECT_EQ(256u, signature.size());
  EXPECT_TRUE(sandbox::VerifyRs256(pem, assertion->substr(0, second), signature));
  EXPECT_FALSE(
      sandbox::VerifyRs256(sandbox::MakeRsaKeyPem(), assertion->substr(0, second), signature));
  EXPECT_EQ("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b.c",
            JwtTokenRequestBody("a.b.c"));
}

TEST(SigningKey, RefusesWhatCannotSignRs256WithoutQuotingIt) {
  const std::string dir = testkit::MakeTempDir();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string ec = sandbox::MakeCa().key_pem;
  const std::string secretish =
      "-----BEGIN PRIVATE KEY-----\nSECRETBYTES\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir + "/none.pem", "private key file '" + dir + "/none.pem': cannot be opened"},
      {dir, "private key file '" + dir + "': not a regular file"},
      {write("big.pem", std::string(limits::kMaxPrivateKeyFileBytes + 1, 'A')),
       "private key file '" + dir + "/big.pem': larger than 16384 bytes"},
      {write("ec.pem", ec),
       "private key file '" + dir + "/ec.pem': not an RSA key (RS256 signs with RSA)"},
      {write("bad.pem", secretish),
       "private key file '" + dir +
           "/bad.pem': not a PEM private key (an encrypted key needs its passphrase removed)"},
  };
  for (const Case& c : cases) {
    Result<SigningKey> key = SigningKey::FromPemFile(c.path);
    ASSERT_FALSE(key.ok()) << c.path;
    EXPECT_EQ(c.want, key.error());
    EXPECT_EQ(std::string::npos, key.error().find("SECRETBYTES"));
  }
  EXPECT_TRUE(SigningKey::FromPemFile(write("good.pem", sandbox::MakeRsaKeyPem())).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrelsync::crm
