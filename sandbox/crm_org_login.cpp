// The CRM org stand-in's logins: the partner SOAP login and the OAuth 2.0
// token endpoint (client credentials, JWT bearer).
#include <expat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/xml.hpp"
#include "sandbox/crm_org.hpp"
#include "sandbox/crm_org_parts.hpp"
#include "sandbox/tls.hpp"

namespace kestrelsync::sandbox {
using namespace crm_org;
namespace {

constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kPartnerNs = "urn:partner.soap.sforce.com";

// base64(HMAC-SHA256(key, text)): the signature the org puts in a token answer
// (over the identity URL followed by issued_at, keyed by the client secret).
std::string HmacSha256Base64(std::string_view key, std::string_view text) {
  // EVP_MAX_MD_SIZE fits the digest of any algorithm; HMAC sets length to the size really written,
  // 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // closing NUL. For 32 bytes that is 4 * ((32 + 2) / 3) + 1 = 45 characters of room. The returned
  // count, 44, leaves out the NUL, so the resize below drops it from the string.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                      static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Base64url (padding optional); std::nullopt for any other character.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  // The low count bits of bits are those still waiting to make a byte; older bits shift out of the
  // top unharmed because the type is unsigned. For "TW" the values 19 and 22 give 19 * 64 + 22 =
  // 1238 with count 12, so one byte leaves, 1238 >> 4 = 77 or 'M', and 4 bits wait.
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
    // This test must come before the one for v < 0: '=' has no value of its own and would
    // otherwise be refused. Reading stops here, and bits short of a full byte are dropped.
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// The fields of a partner login call, read with namespaces as the org does.
struct LoginCall {
  // Set when a login element, or an element inside it, closes at the expected path, and cleared
  // again if the document then fails to parse.
  bool found = false;
  std::string username;
  std::string password;
  std::string client;
  std::string error;  // why the document was refused
};

// Expat takes plain function pointers, so the handlers are lambdas without captures and share
// their state through ctx, which has to outlive the parse. The stack holds the names of the open
// elements from the root down, and text holds the characters read since the last tag.
LoginCall ReadLoginCall(const std::string& body) {
  struct Context {
    std::vector<std::string> stack;
    std::string text;
    LoginCall call;
  } ctx;
  // With a namespace parser, Expat reports a name as its namespace URI, this separator and the
  // local name. The paths below are compared in that form, so the prefixes a client picks make no
  // difference.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
  XML_SetUserData(parser, &ctx);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* c = static_cast<Context*>(data);
        c->stack.emplace_back(name);
        c->text.clear();
      },
      [](void* data, const XML_Char*) {
        auto* c = static_cast<Context*>(data);
        const std::string envelope = std::string(kSoapEnvelopeNs) + "|Envelope";
        const std::string soap_body = std::string(kSoapEnvelopeNs) + "|Body";
        const std::string partner = std::string(kPartnerNs) + "|";
        const std::vector<std::string>& s = c->stack;
        // The closing element is still on the stack here, as it is popped at the end of the
        // handler. Depth 3 is therefore login itself, which makes an empty login element count as
        // found with empty credentials; depth 4 is one of its direct children.
        if (s.size() >= 3 && s[0] == envelope && s[1] == soap_body && s[2] == partner + "login") {
          c->call.found = true;
          if (s.size() == 4 && s[3] == partner + "username") c->call.username = c->text;
          if (s.size() == 4 && s[3] == partner + "password") c->call.password = c->text;
        }
        // The second and third elements are left unchecked, so the client name is also read from
        // outside the SOAP body, for instance from a block in the header.
        if (s.size() == 4 && s[0] == envelope && s[3] == partner + "client") {
          c->call.client = c->text;
        }
        c->stack.pop_back();
        c->text.clear();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
    // Expat may deliver one run of text in several pieces, so each is appended rather than
    // assigned.
    static_cast<Context*>(data)->text.append(text, static_cast<size_t>(len));
  });
  // The whole body goes in as the final chunk, so an empty or unclosed document is an error too.
  // The login element may have closed before the bad spot, which is why found is reset.
  if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_ERROR) {
    ctx.call.error = XML_ErrorString(XML_GetErrorCode(parser));
    ctx.call.found = false;
  }
  XML_ParserFree(parser);
  return ctx.call;
}

}  // namespace

Answer CrmOrg::Login(const Request& request, const std::string& version) {
  // atoi stops at the first character that is not part of a number: "64.0" reads as 64 and goes
  // on, "65.0" reads as 65 and is refused.
  if (std::atoi(version.c_str()) >= 65) {
    return SoapAnswer(
        500,
        SoapFault("sf:INVALID_OPERATION",
                  "INVALID_OPERATION: login() is not available in API version " + version, false));
  }
  // A search rather than a comparison, so that parameters such as "; charset=UTF-8" may follow the
  // type.
  if (request.Header("Content-Type").find("text/xml") == std::string::npos) {
    return SoapAnswer(
        500, SoapFault("soapenv:Client", "Content-Type must be text/xml for the SOAP API", false));
  }
  const LoginCall call = ReadLoginCall(request.body);
  if (!call.error.empty()) {
    return SoapAnswer(
        500, SoapFault("soapenv:Client", "Unable to parse the request: " + call.error, false));
  }
  if (!call.found) {
    return SoapAnswer(500,
                      SoapFault("soapenv:Client", "No operation available for request", false));
  }
  // The password field must hold the password with the security token joined directly to its end:
  // "pw" and "tok" are sent as "pwtok". A wrong user and a wrong password get the same answer.
  if (call.username != credentials_.crm_user ||
      call.password != credentials_.crm_password + credentials_.crm_token) {
    return InvalidLogin();
  }
  // The server URLs carry the first 15 characters of the org id, whereas organizationId further
  // down gives it whole.
  const std::string org = std::string(kOrgId).substr(0, 15);
  const std::string soap = instance_url_ + "/services/Soap/";
  // The sessionId here is the same crm_session that TokenAnswer hands out as access_token, so both
  // ways of logging in lead to one session.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns=\"urn:partner.soap.sforce.com\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><loginResponse>"
      "<result><metadataServerUrl>" +
      soap + "m/" + version + "/" + org +
      "</metadataServerUrl><passwordExpired>false</passwordExpired><sandbox>false</sandbox>"
      "<serverUrl>" +
      soap + "u/" + version + "/" + org + "</serverUrl><sessionId>" +
      xml::Escape(credentials_.crm_session) + "</sessionId><userId>" + std::string(kUserId) +
      "</userId><userInfo><accessibilityMode>false</accessibilityMode>"
      "<chatterExternal>false</chatterExternal><currencySymbol>€</currencySymbol>"
      "<orgAttachmentFileSizeLimit>5242880</orgAttachmentFileSizeLimit>"
      "<orgDefaultCurrencyIsoCode>EUR</orgDefaultCurrencyIsoCode>"
      "<orgDefaultCurrencyLocale>fr_FR</orgDefaultCurrencyLocale>"
      "<orgDisallowHtmlAttachments>false</orgDisallowHtmlAttachments>"
      "<orgHasPersonAccounts>false</orgHasPersonAccounts><organizationId>" +
      std::string(kOrgId) +
      "</organizationId><organizationMultiCurrency>false</organizationMultiCurrency>"
      "<organizationName>Kestrel Demo</organizationName><profileId>00e5g000001AbCdAAK</profileId>"
      "<roleId xsi:nil=\"true\"/><sessionSecondsValid>7200</sessionSecondsValid>"
      "<userDefaultCurrencyIsoCode xsi:nil=\"true\"/><userEmail>integration@kestrel-demo.example"
      "</userEmail><userFullName>Integration KestrelSync</userFullName><userId>" +
      std::string(kUserId) +
      "</userId><userLanguage>fr</userLanguage><userLocale>fr_FR</userLocale><userName>" +
      xml::Escape(call.username) +
      "</userName><userTimeZone>Europe/Paris</userTimeZone><userType>Standard</userType>"
      "<userUiSkin>Theme3</userUiSkin></userInfo></result></loginResponse></soapenv:Body>"
      "</soapenv:Envelope>";
  return SoapAnswer(200, std::move(body));
}

Answer CrmOrg::Token(const Request& request) const {
  // The fields come from the form body; a body of another type brings none.
  if (request.Param("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    return JwtToken(request.Param("assertion"));
  }
  if (request.Param("grant_type") != "client_credentials") {
    return OAuthError(400, "unsupported_grant_type", "grant type not supported");
  }
  if (request.Param("client_id") != credentials_.crm_client_id ||
      request.Param("client_secret") != credentials_.crm_client_secret) {
    return InvalidClient();
  }
  // issued_at counts milliseconds since the Unix epoch, written as a string of digits.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return CrmJson(200, TokenAnswer(std::to_string(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
}

// The checks run from form to signature to claims, so an answer about the client, the user, the
// audience or the expiry implies that the signature matched.
Answer CrmOrg::JwtToken(const std::string& assertion) const {
  Answer invalid = OAuthError(400, "invalid_grant", "invalid assertion");
  const size_t first = assertion.find('.');
  // For "aa.bb.cc" first is 2 and second is 5, which gives the parts (0, 2), (3, 2) and from 6 on.
  // Without a first dot the search is skipped, since npos + 1 would wrap to 0. A third dot stays
  // in the signature part, where Base64UrlDecode refuses it.
  const size_t second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || jwt_key_pem_.empty()) return invalid;
  const auto header = Base64UrlDecode(std::string_view(assertion).substr(0, first));
  const auto claims_text =
      Base64UrlDecode(std::string_view(assertion).substr(first + 1, second - first - 1));
  const auto signature = Base64UrlDecode(std::string_view(assertion).substr(second + 1));
  if (!header || !claims_text || !signature) return invalid;
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // fails the next test.
  const nlohmann::json head = nlohmann::json::parse(*header, nullptr, false);
  if (!head.is_object() || head.value("alg", "") != "RS256") {
    return OAuthError(400, "invalid_grant", "invalid assertion: algorithm not supported");
  }
  // The signature covers the encoded header and claims with the dot between them, so the text is
  // passed as received, not decoded.
  if (!VerifyRs256(jwt_key_pem_, assertion.substr(0, second), *signature)) {
    return OAuthError(400, "invalid_grant", "invalid assertion: signature invalid");
  }
  const nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!claims.is_object()) return invalid;
  if (claims.value("iss", "") != credentials_.crm_client_id) {
    return OAuthError(400, "invalid_client_id", "client identifier invalid");
  }
  if (claims.value("sub", "") != credentials_.crm_user) {
    return OAuthError(400, "invalid_grant", "user hasn't approved this consumer");
  }
  if (claims.value("aud", "") != (jwt_audience_.empty() ? instance_url_ : jwt_audience_)) {
    return OAuthError(400, "invalid_grant", "audience is invalid");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A missing exp, or one of another type such as a fraction, stays 0 and is answered as expired
  // below.
  long long exp = 0;
  if (claims.contains("exp") && claims["exp"].is_number_integer()) {
    exp = claims["exp"].get<long long>();
  } else if (claims.contains("exp") && claims["exp"].is_string()) {
    exp = std::atoll(claims["exp"].get<std::string>().c_str());
  }
  // Together the two tests accept now < exp <= now + 300. With now at 1000, 1001 to 1300 pass,
  // while 1000 and 1301 are refused.
  if (exp <= now) return OAuthError(400, "invalid_grant", "expired authorization code");
  // The org takes assertions that expire within a few minutes only.
  if (exp > now + 300) return OAuthError(400, "invalid_grant", "invalid assertion: expiry too far");
  // now is in whole seconds here, so issued_at ends in 000 but keeps the millisecond unit that
  // Token uses.
  return CrmJson(200, TokenAnswer(std::to_string(now * 1000)));
}

std::string CrmOrg::TokenAnswer(const std::string& issued_at) const {
  const std::string id = instance_url_ + "/id/" + std::string(kOrgId) + "/" + std::string(kUserId);
  std::string out = "{";
  Member(out, "access_token", credentials_.crm_session, true);
  // The signed text must use the very id and issued_at strings sent below, or a client that
  // recomputes the signature gets another result.
  Member(out, "signature", HmacSha256Base64(credentials_.crm_client_secret, id + issued_at));
  Member(out, "scope", "api");
  Member(out, "instance_url", instance_url_);
  Member(out, "id", id);
  Member(out, "token_type", "Bearer");
  Member(out, "issued_at", issued_at);
  return out + "}";
}

}  // namespace kestrelsync::sandbox
