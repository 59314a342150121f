/*
 * Runs the token-answer helpers on literal bodies, with no HTTP client involved. The decoding and
 * refusal tests compare parsed fields and exact error texts, while the masking tests compare the
 * whole output, so a changed byte outside a masked value fails too. The tables share one secret in
 * two spellings and one builder of granted answers.
 */
#include "core/oauth_token.hpp"

#include <gtest/gtest.h>

#include "core/error_text_test.hpp"

namespace kestrelsync::oauth {
namespace {

// Holds the characters that form encoding changes: plus, ampersand, equals and blank.
constexpr char kSecret[] = "CLIENTsecret+&= 9";
// The form-encoded spelling of kSecret: + becomes %2B, & becomes %26, = becomes %3D and the blank
// becomes +. Change the two together.
constexpr char kSecretSent[] = "CLIENTsecret%2B%26%3D+9";

// The token is spliced in unescaped, so a caller passing a backslash and an n gets a JSON escape,
// which turns into a real line feed only when the body is parsed.
std::string TokenAnswerBody(const std::string& access_token) {
  return R"({"access_token":")" + access_token +
         R"(","scope":"api","instance_url":"https://x.my.salesforce.com","token_type":"Bearer"})";
}

// Each row expects either a token or an error, with the other left empty. The unclosed array is
// seven characters long, so its parse error is told at column 8, just past the end; the 100 nested
// arrays pass the limit of 64 levels.
TEST(DecodeTokenAnswer, KeepsTheTokenAndTheAnswer) {
  struct Case {
    std::string body;
    std::string token;
    std::string error;
  } cases[] = {
      {TokenAnswerBody("eyJ0"), "eyJ0", ""},
      {R"({"token_type":"Bearer","access_token":"eyJ0"})", "eyJ0", ""},
      {"{}", "", "token answer holds no access_token"},
      {R"({"access_token":""})", "", "token answer holds no access_token"},
      {R"({"access_token":12})", "", "token answer holds no access_token"},
      {R"(["eyJ0"])", "", "token answer is not a JSON object"},
      {R"(["eyJ0")", "",
       "token answer is not JSON: parse error at line 1, column 8: syntax error "
       "while parsing array - unexpected end of input; expected ']'"},
      {std::string(100, '[') + std::string(100, ']'), "",
       "token answer is not JSON: JSON nested deeper than 64 levels"},
      {TokenAnswerBody("eyJ0\\r\\nX-Forged: 1"), "",
       "token answer holds an access token with a control character"},
      {TokenAnswerBody("eyJ0\\n"), "",
       "token answer holds an access token with a control character"},
  };
  for (const Case& c : cases) {
    const Result<Token> token = DecodeTokenAnswer(c.body);
    EXPECT_EQ(c.token, token.ok() ? token->access_token : "") << c.body;
    EXPECT_EQ(c.error, testing::ErrorText(token)) << c.body;
  }
  // Members other than the token must survive in the answer.
  EXPECT_EQ("https://x.my.salesforce.com",
            (*DecodeTokenAnswer(TokenAnswerBody("eyJ0"))).answer["instance_url"]);
}

TEST(ReadTokenError, OnlyTheOAuthErrorObject) {
  const std::optional<TokenError> stated = ReadTokenError(
      R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided.","error_codes":[7000215]})");
  ASSERT_TRUE(stated.has_value());
  EXPECT_EQ("invalid_client", stated->error);
  EXPECT_EQ("AADSTS7000215: Invalid client secret provided.", stated->description);
  // A missing description reads as an empty text and does not make the refusal unreadable.
  EXPECT_EQ("", ReadTokenError(R"({"error":"unsupported_grant_type"})")->description);
  // An error that is a number, an array of errors, plain text and an empty body all count as no
  // OAuth error.
  for (const char* body : {R"({"error":12})", R"([{"errorCode":"FORBIDDEN"}])", "plain", ""}) {
    EXPECT_FALSE(ReadTokenError(body).has_value()) << body;
  }
}

// Covers the shapes a body can take: JSON, JSON cut off inside the token (masked to its end), form
// parameters and an echoed secret. The last row has the word "client" but not the secret, and must
// come back unchanged.
TEST(MaskTokenAnswer, HidesTokensAndTheSecret) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {TokenAnswerBody("00D5g000004TOKEN!AQ0AQaccessTOKENvalue"), TokenAnswerBody("***")},
      {R"({"access_token" : "00D!a\"b","refresh_token":"5Aep8"})",
       R"({"access_token" : "***","refresh_token":"***"})"},
      {R"({"access_token":"00D5g000004TOKEN!AQ0AQacc)", R"({"access_token":"***)"},
      {"access_token=00D5g000004TOKEN&x=1", "access_token=***&x=1"},
      {std::string("echo: client_secret=") + kSecretSent + " and " + kSecret,
       "echo: client_secret=*** and ***"},
      {R"({"error":"invalid_client","error_description":"invalid client credentials"})",
       R"({"error":"invalid_client","error_description":"invalid client credentials"})"},
  };
  // Only the raw secret is passed in, so the encoded echo is masked only if the function derives
  // that spelling itself.
  for (const Case& c : cases) EXPECT_EQ(c.want, MaskTokenAnswer(c.body, kSecret)) << c.body;
  EXPECT_EQ("plain", MaskTokenAnswer("plain", ""));
}

// The member's name keeps its own spelling in the output, a number is masked without gaining
// quotes, and "access_token" standing as a value must not be taken for the member.
TEST(MaskTokenAnswer, HidesTokensWhateverEscapesSpellThem) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"access\u005ftoken":"00D"})", R"({"access\u005ftoken":"***"})"},
      {R"({"access_token":"00D with blanks\u0021"})", R"({"access_token":"***"})"},
      {R"({"access_token":12345,"x":1})", R"({"access_token":***,"x":1})"},
      {R"({"note":"access_token","access_token" :"00D"})",
       R"({"note":"access_token","access_token" :"***"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, MaskTokenAnswer(c.body, "")) << c.body;
  // A token of any length costs a linear scan, no recursion.
  const std::string huge = R"({"access_token":")" + std::string(5'000'000, 'k') + R"("})";
  EXPECT_EQ(R"({"access_token":"***"})", MaskTokenAnswer(huge, ""));
}

}  // namespace
}  // namespace kestrelsync::oauth
