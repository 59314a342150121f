#include "sandbox/crm_org.hpp"

#include <expat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/xml.hpp"
#include "sandbox/tls.hpp"

namespace kestrelsync::sandbox {
namespace {

constexpr std::string_view kObject = "PaloAlto_Firewall__c";
constexpr std::string_view kAccountId = "0012p00002MLt0VAAT";
constexpr std::string_view kUserId = "0055g00000Ab1CdAAJ";
constexpr std::string_view kJsonType = "application/json;charset=UTF-8";
constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kPartnerNs = "urn:partner.soap.sforce.com";

enum class FieldType { kId, kAutoNumber, kReference, kText, kBool, kDate, kDateTime };
struct FieldDef {
  const char* name;
  FieldType type;
};
// The custom object as the org defines it.
constexpr FieldDef kSchema[] = {
    {"Id", FieldType::kId},
    {"Name", FieldType::kAutoNumber},
    {"Compte__c", FieldType::kReference},
    {"Numero_de_serie__c", FieldType::kText},
    {"Nom_dhote__c", FieldType::kText},
    {"Adresse_IP__c", FieldType::kText},
    {"Connecte__c", FieldType::kBool},
    {"Uptime__c", FieldType::kText},
    {"Famille__c", FieldType::kText},
    {"Modele__c", FieldType::kText},
    {"Version_logiciel__c", FieldType::kText},
    {"Type_de_support__c", FieldType::kText},
    {"Expiration_du_support__c", FieldType::kDate},
    {"Support_expire__c", FieldType::kBool},
    {"Description_du_support__c", FieldType::kText},
    {"Licences_expires__c", FieldType::kText},
    {"Licences_actives__c", FieldType::kText},
    {"Certificat_valide__c", FieldType::kBool},
    {"Date_expiration_certificat__c", FieldType::kDateTime},
    {"Derniere_expiration__c", FieldType::kDate},
    {"Prochaine_expiration__c", FieldType::kDate},
};

// Field names are matched without regard to case, as the org does.
const FieldDef* FindField(std::string_view name) {
  const std::string wanted = Lower(name);
  for (const FieldDef& def : kSchema) {
    if (Lower(def.name) == wanted) return &def;
  }
  return nullptr;
}

std::string CrmErrorList(std::string_view code, std::string_view message,
                         std::string_view field = {}) {
  std::string out = "[{";
  Member(out, "message", message, true);
  Member(out, "errorCode", code);
  if (!field.empty()) {
    out += ",\"fields\":[";
    json::AppendString(out, field);
    out += ']';
  }
  return out + "}]";
}

Answer CrmJson(int status, std::string body) {
  return {status, std::string(kJsonType), std::move(body)};
}

Answer InvalidSession() {
  return CrmJson(401, CrmErrorList("INVALID_SESSION_ID", "Session expired or invalid"));
}

Answer NotFound() {
  return CrmJson(
      404, R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])");
}

std::string SoapFault(std::string_view code, std::string_view message, bool login_fault) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:sf=\"urn:fault.partner.soap.sforce.com\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
      "<faultcode>" +
      xml::Escape(code) + "</faultcode><faultstring>" + xml::Escape(message) + "</faultstring>";
  if (login_fault) {
    out +=
        "<detail><sf:LoginFault xsi:type=\"sf:LoginFault\"><sf:exceptionCode>INVALID_LOGIN"
        "</sf:exceptionCode><sf:exceptionMessage>Invalid username, password, security token; "
        "or user locked out.</sf:exceptionMessage></sf:LoginFault></detail>";
  }
  return out + "</soapenv:Fault></soapenv:Body></soapenv:Envelope>";
}

Answer SoapAnswer(int status, std::string body) {
  return {status, "text/xml;charset=UTF-8", std::move(body)};
}

// The token endpoint's error answer, as the OAuth 2.0 framework shapes it.
Answer OAuthError(int status, std::string_view error, std::string_view description) {
  std::string out = "{";
  Member(out, "error", error, true);
  Member(out, "error_description", description);
  return {status, std::string(kJsonType), out + "}"};
}

Answer InvalidClient() { return OAuthError(400, "invalid_client", "invalid client credentials"); }

// base64(HMAC-SHA256(key, text)): the signature the org puts in a token answer
// (over the identity URL followed by issued_at, keyed by the client secret).
std::string HmacSha256Base64(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                      static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Base64url (padding optional); std::nullopt for any other character.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-') v = 62;
    if (c == '_') v = 63;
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

Answer InvalidLogin() {
  return SoapAnswer(500, SoapFault("sf:INVALID_LOGIN",
                                   "INVALID_LOGIN: Invalid username, password, security token; "
                                   "or user locked out.",
                                   true));
}

// The fields of a partner login call, read with namespaces as the org does.
struct LoginCall {
  bool found = false;
  std::string username;
  std::string password;
  std::string client;
  std::string error;  // why the document was refused
};

LoginCall ReadLoginCall(const std::string& body) {
  struct Context {
    std::vector<std::string> stack;
    std::string text;
    LoginCall call;
  } ctx;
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
        if (s.size() >= 3 && s[0] == envelope && s[1] == soap_body && s[2] == partner + "login") {
          c->call.found = true;
          if (s.size() == 4 && s[3] == partner + "username") c->call.username = c->text;
          if (s.size() == 4 && s[3] == partner + "password") c->call.password = c->text;
        }
        if (s.size() == 4 && s[0] == envelope && s[3] == partner + "client") {
          c->call.client = c->text;
        }
        c->stack.pop_back();
        c->text.clear();
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
    static_cast<Context*>(data)->text.append(text, static_cast<size_t>(len));
  });
  if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_ERROR) {
    ctx.call.error = XML_ErrorString(XML_GetErrorCode(parser));
    ctx.call.found = false;
  }
  XML_ParserFree(parser);
  return ctx.call;
}

bool Digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

int Number(std::string_view text, size_t pos, size_t count) {
  return std::stoi(std::string(text.substr(pos, count)));
}

bool IsDate(std::string_view text) {
  if (text.size() < 10 || !Digits(text, 0, 4) || text[4] != '-' || !Digits(text, 5, 2) ||
      text[7] != '-' || !Digits(text, 8, 2)) {
    return false;
  }
  const int year = Number(text, 0, 4), month = Number(text, 5, 2), day = Number(text, 8, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

bool IsDateTime(std::string_view text) {
  static const std::regex kForm(
      R"(\d{4}-\d{2}-\d{2}T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d{1,3})?(Z|[+-]\d{2}:?\d{2}))");
  return IsDate(text) && std::regex_match(std::string(text), kForm);
}

bool IsRecordId(std::string_view text, std::string_view prefix) {
  if ((text.size() != 15 && text.size() != 18) || text.substr(0, 3) != prefix) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The three-character suffix that makes a 15-character id case-insensitive.
std::string WithChecksum(std::string id) {
  static constexpr std::string_view kMap = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  for (size_t chunk = 0; chunk < 3; ++chunk) {
    int bits = 0;
    for (size_t i = 0; i < 5; ++i) {
      const char c = id[chunk * 5 + i];
      if (c >= 'A' && c <= 'Z') bits |= 1 << i;
    }
    id += kMap[static_cast<size_t>(bits)];
  }
  return id;
}

std::string Base62(uint64_t n, size_t width) {
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out(width, '0');
  for (size_t i = width; i-- > 0; n /= 62) out[i] = kDigits[n % 62];
  return out;
}

void AppendValue(std::string& out, const CrmOrg::Value& value) {
  switch (value.kind) {
    case CrmOrg::Value::kNull:
      out += "null";
      break;
    case CrmOrg::Value::kBool:
      out += value.flag ? "true" : "false";
      break;
    case CrmOrg::Value::kText:
      json::AppendString(out, value.text);
      break;
  }
}

CrmOrg::Value Text(std::string text) { return {CrmOrg::Value::kText, false, std::move(text)}; }

}  // namespace

CrmOrg::CrmOrg(const Fleet& fleet, const Credentials& credentials, int known, int page_size)
    : credentials_(credentials), page_size_(page_size), seed_(fleet.options().seed) {
  // The firewalls the org already knows, as an earlier synchronization left
  // them: an older software version and dates that the job must not clear.
  for (int n = 0; n < known; ++n) {
    const Firewall fw = fleet.Make(n);
    Record record;
    Number(record);
    record.fields["Compte__c"] = Text(std::string(kAccountId));
    record.fields["Numero_de_serie__c"] = Text(fw.serial);
    record.fields["Nom_dhote__c"] = Text(fw.hostname);
    record.fields["Adresse_IP__c"] = Text(fw.ip_address);
    record.fields["Modele__c"] = Text(fw.model);
    record.fields["Famille__c"] = Text(fw.family);
    record.fields["Version_logiciel__c"] = Text("10.1.9-h3");
    record.fields["Date_expiration_certificat__c"] = Text("2024-01-31T10:00:00.000+0000");
    record.fields["Derniere_expiration__c"] = Text("2024-06-30");
    record.fields["Prochaine_expiration__c"] = Text("2024-02-29");
    record.history.push_back("seeded");
    by_id_[record.id] = records_.size();
    records_.push_back(std::move(record));
  }
}

void CrmOrg::Number(Record& record) {
  // Record ids count up from a point that depends on the seed; names are the
  // org's auto-number.
  const uint64_t n = Mix(seed_, 200) % 50000000 + static_cast<uint64_t>(next_number_);
  record.id = WithChecksum("a0X5g0000" + Base62(n, 6));
  record.name = fmt::format("FW-{:06}", next_number_++);
}

std::string CrmOrg::Endpoint(const Request& request) const {
  static const std::regex kLogin(R"(/services/Soap/u/\d+\.\d+/?)");
  static const std::regex kQuery(R"(/services/data/v\d+\.\d+/query/?)");
  static const std::regex kQueryMore(R"(/services/data/v\d+\.\d+/query/[^/]+)");
  static const std::regex kSobjects(R"(/services/data/v\d+\.\d+/sobjects/PaloAlto_Firewall__c/?)");
  static const std::regex kRecord(
      R"(/services/data/v\d+\.\d+/sobjects/PaloAlto_Firewall__c/[^/]+)");
  const std::string& p = request.path;
  const std::string& m = request.method;
  if (m == "POST" && std::regex_match(p, kLogin)) return "crm.login";
  if (m == "POST" && (p == "/services/oauth2/token" || p == "/services/oauth2/token/")) {
    return "crm.token";
  }
  if (m == "GET" && (std::regex_match(p, kQuery) || std::regex_match(p, kQueryMore))) {
    return "crm.query";
  }
  if (m == "POST" && std::regex_match(p, kSobjects)) return "crm.create";
  if (m == "PATCH" && std::regex_match(p, kRecord)) return "crm.update";
  static const std::regex kCollection(R"(/services/data/v\d+\.\d+/composite/sobjects/?)");
  if (m == "POST" && std::regex_match(p, kCollection)) return "crm.collection.create";
  if (m == "PATCH" && std::regex_match(p, kCollection)) return "crm.collection.update";
  return "crm.other";
}

Answer CrmOrg::Handle(const Request& request, const std::string& endpoint) {
  static const std::regex kVersion(R"(/services/(?:Soap/u|data/v)(\d+\.\d+).*)");
  std::smatch match;
  const std::string version =
      std::regex_match(request.path, match, kVersion) ? match[1].str() : "54.0";
  if (endpoint == "crm.login" || endpoint == "crm.token") {
    Answer answer = endpoint == "crm.login" ? Login(request, version) : Token(request);
    if (answer.status == 200) session_served_ = 0;
    return answer;
  }

  std::string authorization = request.Header("Authorization");
  if (authorization != "Bearer " + credentials_.crm_session &&
      authorization != "OAuth " + credentials_.crm_session) {
    return InvalidSession();
  }
  if (session_requests_ > 0 && ++session_served_ > session_requests_) return InvalidSession();
  const std::string last = request.path.substr(request.path.find_last_of('/') + 1);
  if (endpoint == "crm.query") {
    if (last == "query" || last.empty()) return Query(request.Param("q"), version);
    return QueryMore(last, version);
  }
  if (endpoint == "crm.create") return Create(request.body);
  if (endpoint == "crm.update") return Update(last, request.body);
  if (endpoint == "crm.collection.create") return Collection(request.body, true);
  if (endpoint == "crm.collection.update") return Collection(request.body, false);
  return NotFound();
}

Answer CrmOrg::Login(const Request& request, const std::string& version) {
  if (std::atoi(version.c_str()) >= 65) {
    return SoapAnswer(
        500,
        SoapFault("sf:INVALID_OPERATION",
                  "INVALID_OPERATION: login() is not available in API version " + version, false));
  }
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
  if (call.username != credentials_.crm_user ||
      call.password != credentials_.crm_password + credentials_.crm_token) {
    return InvalidLogin();
  }
  const std::string org = std::string(kOrgId).substr(0, 15);
  const std::string soap = instance_url_ + "/services/Soap/";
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
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return CrmJson(200, TokenAnswer(std::to_string(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
}

Answer CrmOrg::JwtToken(const std::string& assertion) const {
  Answer invalid = OAuthError(400, "invalid_grant", "invalid assertion");
  const size_t first = assertion.find('.');
  const size_t second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || jwt_key_pem_.empty()) return invalid;
  const auto header = Base64UrlDecode(std::string_view(assertion).substr(0, first));
  const auto claims_text =
      Base64UrlDecode(std::string_view(assertion).substr(first + 1, second - first - 1));
  const auto signature = Base64UrlDecode(std::string_view(assertion).substr(second + 1));
  if (!header || !claims_text || !signature) return invalid;
  const nlohmann::json head = nlohmann::json::parse(*header, nullptr, false);
  if (!head.is_object() || head.value("alg", "") != "RS256") {
    return OAuthError(400, "invalid_grant", "invalid assertion: algorithm not supported");
  }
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
  if (claims.value("aud", "") != instance_url_) {
    return OAuthError(400, "invalid_grant", "audience is invalid");
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  long long exp = 0;
  if (claims.contains("exp") && claims["exp"].is_number_integer()) {
    exp = claims["exp"].get<long long>();
  } else if (claims.contains("exp") && claims["exp"].is_string()) {
    exp = std::atoll(claims["exp"].get<std::string>().c_str());
  }
  if (exp <= now) return OAuthError(400, "invalid_grant", "expired authorization code");
  // The org takes assertions that expire within a few minutes only.
  if (exp > now + 300) return OAuthError(400, "invalid_grant", "invalid assertion: expiry too far");
  return CrmJson(200, TokenAnswer(std::to_string(now * 1000)));
}

std::string CrmOrg::TokenAnswer(const std::string& issued_at) const {
  const std::string id = instance_url_ + "/id/" + std::string(kOrgId) + "/" + std::string(kUserId);
  std::string out = "{";
  Member(out, "access_token", credentials_.crm_session, true);
  Member(out, "signature", HmacSha256Base64(credentials_.crm_client_secret, id + issued_at));
  Member(out, "scope", "api");
  Member(out, "instance_url", instance_url_);
  Member(out, "id", id);
  Member(out, "token_type", "Bearer");
  Member(out, "issued_at", issued_at);
  return out + "}";
}

Answer CrmOrg::Query(const std::string& soql, const std::string& version) {
  static const std::regex kSelect(R"(\s*SELECT\s+(.+?)\s+FROM\s+(\w+)\s*)", std::regex::icase);
  std::smatch match;
  if (!std::regex_match(soql, match, kSelect)) {
    return CrmJson(400, CrmErrorList("MALFORMED_QUERY", "unexpected token: '" + soql + "'"));
  }
  if (Lower(match[2].str()) != Lower(kObject)) {
    return CrmJson(400, CrmErrorList("INVALID_TYPE",
                                     "sObject type '" + match[2].str() + "' is not supported."));
  }
  Cursor cursor;
  cursor.version = version;
  const std::string list = match[1].str();
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    name.erase(0, name.find_first_not_of(" \t\n"));
    name.erase(name.find_last_not_of(" \t\n") + 1);
    const FieldDef* def = FindField(name);
    if (def == nullptr) {
      return CrmJson(400,
                     CrmErrorList("INVALID_FIELD", "No such column '" + name + "' on entity '" +
                                                       std::string(kObject) + "'."));
    }
    cursor.fields.emplace_back(def->name);
    start = comma + 1;
  }
  std::string locator;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < records_.size(); ++i) cursor.rows.push_back(i);
    locator = WithChecksum("01g5g0000" + Base62(Mix(seed_, 300, ++cursor_count_) % 916132832, 6));
    cursors_[locator] = std::move(cursor);
  }
  return Page(locator, 0);
}

Answer CrmOrg::QueryMore(const std::string& locator_and_offset, const std::string&) {
  const size_t dash = locator_and_offset.rfind('-');
  size_t offset = 0;
  bool ok = dash != std::string::npos && dash + 1 < locator_and_offset.size();
  if (ok) {
    const std::string digits = locator_and_offset.substr(dash + 1);
    ok = std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }) &&
         digits.size() < 10;
    if (ok) offset = std::stoul(digits);
  }
  if (ok) {
    std::lock_guard lock(mutex_);
    auto it = cursors_.find(locator_and_offset.substr(0, dash));
    ok = it != cursors_.end() && offset <= it->second.rows.size();
  }
  if (!ok) return CrmJson(400, CrmErrorList("INVALID_QUERY_LOCATOR", "invalid query locator"));
  return Page(locator_and_offset.substr(0, dash), offset);
}

Answer CrmOrg::Page(const std::string& locator, size_t offset) {
  std::lock_guard lock(mutex_);
  const Cursor& cursor = cursors_.at(locator);
  const size_t total = cursor.rows.size();
  const size_t end = std::min(total, offset + static_cast<size_t>(page_size_));
  const std::string sobjects =
      "/services/data/v" + cursor.version + "/sobjects/" + std::string(kObject) + "/";
  std::string out = "{";
  Member(out, "totalSize", static_cast<long long>(total), true);
  out += end < total ? ",\"done\":false" : ",\"done\":true";
  if (end < total) {
    Member(out, "nextRecordsUrl",
           "/services/data/v" + cursor.version + "/query/" + locator + "-" + std::to_string(end));
  }
  out += ",\"records\":[";
  for (size_t i = offset; i < end; ++i) {
    const Record& record = records_[cursor.rows[i]];
    if (i > offset) out += ',';
    out += "{\"attributes\":{";
    Member(out, "type", kObject, true);
    Member(out, "url", sobjects + record.id);
    out += '}';
    for (const std::string& field : cursor.fields) {
      if (field == "Id") {
        Member(out, field, record.id);
      } else if (field == "Name") {
        Member(out, field, record.name);
      } else {
        out += ',';
        json::AppendString(out, field);
        out += ':';
        auto it = record.fields.find(field);
        AppendValue(out, it == record.fields.end() ? Value{} : it->second);
      }
    }
    out += '}';
  }
  out += "]}";
  return CrmJson(200, std::move(out));
}

std::string CrmOrg::ReadFields(const std::string& body, bool creating,
                               std::map<std::string, Value>* fields) const {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return CrmErrorList("JSON_PARSER_ERROR",
                        "Unexpected character: was expecting a JSON value at [line:1, column:1]");
  }
  if (!doc.is_object()) {
    return CrmErrorList("JSON_PARSER_ERROR",
                        "Cannot deserialize instance of PaloAlto_Firewall__c from a non-object");
  }
  for (const auto& [key, value] : doc.items()) {
    if (key == "attributes") continue;
    const FieldDef* def = FindField(key);
    if (def == nullptr) {
      return CrmErrorList("INVALID_FIELD", "No such column '" + key + "' on sobject of type " +
                                               std::string(kObject));
    }
    if (def->type == FieldType::kId || def->type == FieldType::kAutoNumber) {
      return CrmErrorList("INVALID_FIELD_FOR_INSERT_UPDATE",
                          std::string("Unable to ") + (creating ? "create" : "update") +
                              " fields: " + def->name +
                              ". Please check the security settings of this field and verify "
                              "that it is read/write for your profile or permission set.",
                          def->name);
    }
    const std::string shown = value.dump();
    auto cannot = [&](const char* type) {
      return CrmErrorList("JSON_PARSER_ERROR", std::string("Cannot deserialize instance of ") +
                                                   type + " from VALUE " + shown +
                                                   " or request may be missing a required field");
    };
    Value stored;
    if (value.is_null()) {
      stored = Value{};
    } else if (def->type == FieldType::kBool) {
      if (!value.is_boolean()) return cannot("boolean");
      stored = Value{Value::kBool, value.get<bool>(), ""};
    } else if (value.is_string()) {
      const std::string text = value.get<std::string>();
      if (def->type == FieldType::kDate && !text.empty() && !IsDate(text)) return cannot("date");
      if (def->type == FieldType::kDateTime && !text.empty() && !IsDateTime(text)) {
        return cannot("datetime");
      }
      if (def->type == FieldType::kReference && !IsRecordId(text, "001")) {
        return CrmErrorList("FIELD_INTEGRITY_EXCEPTION",
                            "Compte: id value of incorrect type: " + text, def->name);
      }
      // Empty dates are stored as no value, as the org does.
      const bool empty_date =
          text.empty() && (def->type == FieldType::kDate || def->type == FieldType::kDateTime);
      stored = empty_date ? Value{} : Text(text);
    } else if (value.is_number() && def->type == FieldType::kText) {
      stored = Text(shown);
    } else {
      return cannot(def->type == FieldType::kText ? "text" : "this field");
    }
    (*fields)[def->name] = stored;
  }
  return "";
}

Answer CrmOrg::Create(const std::string& body) {
  std::map<std::string, Value> fields;
  if (std::string error = ReadFields(body, true, &fields); !error.empty()) {
    return CrmJson(400, error);
  }
  if (std::string error = Refusal(fields, nullptr); !error.empty()) return CrmJson(400, error);
  std::lock_guard lock(mutex_);
  Record record;
  Number(record);
  record.fields = std::move(fields);
  record.history.push_back("created");
  by_id_[record.id] = records_.size();
  const std::string id = record.id;
  records_.push_back(std::move(record));
  ++created_;
  std::string out = "{";
  Member(out, "id", id, true);
  out += ",\"errors\":[],\"success\":true}";
  return CrmJson(201, std::move(out));
}

Answer CrmOrg::Update(const std::string& id, const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    if (Find(id) == nullptr) return NotFound();
  }
  std::map<std::string, Value> fields;
  if (std::string error = ReadFields(body, false, &fields); !error.empty()) {
    return CrmJson(400, error);
  }
  std::lock_guard lock(mutex_);
  Record* record = Find(id);
  if (record == nullptr) return NotFound();
  if (std::string error = Refusal(fields, record); !error.empty()) return CrmJson(400, error);
  for (auto& [name, value] : fields) record->fields[name] = std::move(value);
  record->history.push_back("updated");
  ++updated_;
  return {204, "", ""};
}

std::string CrmOrg::Refusal(const std::map<std::string, Value>& fields,
                            const Record* stored) const {
  if (refused_serials_.empty()) return "";
  auto serial = fields.find("Numero_de_serie__c");
  if (serial == fields.end() && stored != nullptr) {
    serial = stored->fields.find("Numero_de_serie__c");
    if (serial == stored->fields.end()) return "";
  } else if (serial == fields.end()) {
    return "";
  }
  if (serial->second.kind != Value::kText || !refused_serials_.count(serial->second.text))
    return "";
  return CrmErrorList("FIELD_CUSTOM_VALIDATION_EXCEPTION",
                      "Ce pare-feu est exclu de la synchronisation (règle de validation "
                      "Pare_feu_exclu)",
                      "Numero_de_serie__c");
}

namespace {

// One failed result of a collection call, from an error list as the single
// calls answer it ([{"message","errorCode","fields"}]).
std::string CollectionFailure(const std::string& error_list) {
  std::string out = "{\"success\":false,\"errors\":[";
  const nlohmann::json errors = nlohmann::json::parse(error_list, nullptr, false);
  bool first = true;
  for (const nlohmann::json& error : errors.is_array() ? errors : nlohmann::json::array()) {
    if (!first) out += ',';
    first = false;
    out += '{';
    Member(out, "statusCode", error.value("errorCode", ""), true);
    Member(out, "message", error.value("message", ""));
    out += ",\"fields\":" + error.value("fields", nlohmann::json::array()).dump() + "}";
  }
  return out + "]}";
}

std::string CollectionSuccess(const std::string& id) {
  std::string out = "{";
  Member(out, "id", id, true);
  return out + ",\"success\":true,\"errors\":[]}";
}

}  // namespace

Answer CrmOrg::Collection(const std::string& body, bool creating) {
  constexpr size_t kLimit = 200;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return CrmJson(400, CrmErrorList("JSON_PARSER_ERROR",
                                     "Unexpected character: was expecting a JSON value at "
                                     "[line:1, column:1]"));
  }
  if (!doc.is_object() || !doc.contains("records") || !doc["records"].is_array()) {
    return CrmJson(400, CrmErrorList("INVALID_FIELD", "The request body must hold a records list"));
  }
  const nlohmann::json& records = doc["records"];
  if (records.size() > kLimit) {
    return CrmJson(400, CrmErrorList("EXCEEDED_ID_LIMIT",
                                     "record limit reached. cannot submit more than 200 records "
                                     "into this call"));
  }
  const bool all_or_none = doc.value("allOrNone", false);

  std::lock_guard lock(mutex_);
  struct Write {
    std::string failure;  // the result of a refused record, "" when it passes
    Record* target = nullptr;
    std::map<std::string, Value> fields;
  };
  std::vector<Write> writes(records.size());
  bool any_failed = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& item = records[i];
    Write& write = writes[i];
    auto fail = [&](const std::string& error_list) {
      write.failure = CollectionFailure(error_list);
      any_failed = true;
    };
    if (!item.is_object()) {
      fail(CrmErrorList("JSON_PARSER_ERROR", "A record is not a JSON object"));
      continue;
    }
    auto attributes = item.find("attributes");
    const bool typed = attributes != item.end() && attributes->is_object() &&
                       attributes->contains("type") && (*attributes)["type"].is_string() &&
                       Lower((*attributes)["type"].get<std::string>()) == Lower(kObject);
    if (!typed) {
      fail(CrmErrorList("INVALID_TYPE", "Every record names its sObject type " +
                                            std::string(kObject) + " in attributes"));
      continue;
    }
    nlohmann::json fields = item;
    fields.erase("attributes");
    nlohmann::json id = nullptr;
    for (const char* key : {"id", "Id", "ID", "iD"}) {
      if (fields.contains(key)) {
        id = fields[key];
        fields.erase(key);
      }
    }
    if (creating && !id.is_null()) {
      fail(CrmErrorList("INVALID_FIELD", "cannot specify Id in an insert call", "Id"));
      continue;
    }
    if (!creating) {
      if (!id.is_string()) {
        fail(CrmErrorList("MISSING_ARGUMENT", "Id not specified in an update call", "Id"));
        continue;
      }
      const std::string text = id.get<std::string>();
      if (!IsRecordId(text, "a0X")) {
        fail(
            CrmErrorList("MALFORMED_ID", "Firewall ID: id value of incorrect type: " + text, "Id"));
        continue;
      }
      write.target = Find(text);
      if (write.target == nullptr) {
        fail(CrmErrorList("INVALID_CROSS_REFERENCE_KEY", "invalid cross reference id", "Id"));
        continue;
      }
    }
    if (std::string error = ReadFields(fields.dump(), creating, &write.fields); !error.empty()) {
      fail(error);
      continue;
    }
    if (std::string error = Refusal(write.fields, write.target); !error.empty()) fail(error);
  }

  std::string out = "[";
  for (size_t i = 0; i < writes.size(); ++i) {
    Write& write = writes[i];
    if (i > 0) out += ',';
    if (!write.failure.empty()) {
      out += write.failure;
      continue;
    }
    if (all_or_none && any_failed) {
      out += CollectionFailure(CrmErrorList(
          "ALL_OR_NONE_OPERATION_ROLLED_BACK",
          "Record rolled back because not all records were valid and the request was using "
          "AllOrNone header"));
      continue;
    }
    if (creating) {
      Record record;
      Number(record);
      record.fields = std::move(write.fields);
      record.history.push_back("created");
      by_id_[record.id] = records_.size();
      out += CollectionSuccess(record.id);
      records_.push_back(std::move(record));
      ++created_;
    } else {
      for (auto& [name, value] : write.fields) write.target->fields[name] = std::move(value);
      write.target->history.push_back("updated");
      out += CollectionSuccess(write.target->id);
      ++updated_;
    }
  }
  return CrmJson(200, out + "]");
}

void CrmOrg::SeedStaleRecords(int with_serial, int without_serial) {
  std::lock_guard lock(mutex_);
  for (int n = 0; n < with_serial + without_serial; ++n) {
    Record record;
    Number(record);
    record.fields["Compte__c"] = Text(std::string(kAccountId));
    if (n < with_serial) {
      // The serials of a model the fleet does not have: a firewall long gone.
      record.fields["Numero_de_serie__c"] = Text(fmt::format(
          "0150{:08}", (static_cast<uint64_t>(n) * 48271 + seed_ * 7919 + 7654321) % 100000000));
      record.fields["Nom_dhote__c"] = Text("fw-retired-" + std::to_string(n + 1));
      record.fields["Modele__c"] = Text("PA-500");
    } else {
      record.fields["Nom_dhote__c"] = Text("fw-unknown-" + std::to_string(n - with_serial + 1));
    }
    record.history.push_back("seeded");
    by_id_[record.id] = records_.size();
    records_.push_back(std::move(record));
  }
}

void CrmOrg::SeedDuplicateRecords(int count) {
  std::lock_guard lock(mutex_);
  for (int n = 0; n < count && n < static_cast<int>(records_.size()); ++n) {
    Record copy;
    Number(copy);
    copy.fields = records_[static_cast<size_t>(n)].fields;
    copy.history.push_back("seeded");
    by_id_[copy.id] = records_.size();
    records_.push_back(std::move(copy));
  }
}

CrmOrg::Record* CrmOrg::Find(const std::string& id) {
  if (!IsRecordId(id, "a0X")) return nullptr;
  // A 15-character id names the record as its 18-character form does.
  auto it = by_id_.find(id.size() == 15 ? WithChecksum(id) : id);
  return it == by_id_.end() ? nullptr : &records_[it->second];
}

Answer CrmOrg::Faulty(const std::string& endpoint, const Fault& fault) const {
  if (endpoint == "crm.token") {
    if (fault.kind == "refuse") return InvalidClient();
    if (fault.kind == "status") {
      return OAuthError(std::stoi(fault.arg), "unknown_error", "retry your request");
    }
    const std::string whole = TokenAnswer("1765843200000");
    if (fault.kind == "http-instance") {
      std::string plain = whole;
      const std::string https = "\"instance_url\":\"https://";
      if (size_t at = plain.find(https); at != std::string::npos) {
        plain.replace(at, https.size(), "\"instance_url\":\"http://");
      }
      return CrmJson(200, plain);
    }
    // Both carry the access token, as a broken real answer would: cut right
    // after it, or with a Latin-1 byte at its end.
    const std::string token_end = "\"" + credentials_.crm_session;
    const size_t found = whole.find(token_end);
    const size_t cut = found == std::string::npos ? whole.size() / 2 : found + token_end.size();
    if (fault.kind == "malformed") return CrmJson(200, whole.substr(0, cut));
    return CrmJson(200, whole.substr(0, cut) + "\xe9" + whole.substr(cut));
  }
  if (endpoint == "crm.login") {
    if (fault.kind == "refuse") return InvalidLogin();
    if (fault.kind == "status") {
      return SoapAnswer(std::stoi(fault.arg),
                        SoapFault("sf:SERVER_UNAVAILABLE",
                                  "SERVER_UNAVAILABLE: server temporarily unavailable", false));
    }
    const std::string start =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns=\"urn:partner.soap.sforce.com\"><soapenv:Body><loginResponse><result>"
        "<serverUrl>" +
        instance_url_ + "/services/Soap/u/54.0/00D5g000008KxQe</serverUrl><sessionId>";
    // Both carry the session id, as a broken real answer would.
    const std::string session = xml::Escape(credentials_.crm_session);
    if (fault.kind == "malformed") {
      return SoapAnswer(200, "<?xml version=\"1.0\"?>" + start + session + "</sessionId><user");
    }
    if (fault.kind == "http-instance") {
      // A whole, successful answer whose server URL leaves https.
      std::string plain = start;
      if (size_t at = plain.find("<serverUrl>https://"); at != std::string::npos) {
        plain.replace(at, 19, "<serverUrl>http://");
      }
      return SoapAnswer(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + plain + session +
                                 "</sessionId><userInfo><userName>" +
                                 xml::Escape(credentials_.crm_user) +
                                 "</userName></userInfo></result></loginResponse></soapenv:Body>"
                                 "</soapenv:Envelope>");
    }
    return SoapAnswer(200, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + start + session +
                               "</sessionId><userInfo><userName>int\xe9gration</userName>"
                               "</userInfo></result></loginResponse></soapenv:Body>"
                               "</soapenv:Envelope>");
  }
  if (fault.kind == "refuse") return InvalidSession();
  if (fault.kind == "locked") {
    return CrmJson(400, CrmErrorList("UNABLE_TO_LOCK_ROW",
                                     "unable to obtain exclusive access to this record"));
  }
  if (fault.kind == "status") {
    const int status = std::stoi(fault.arg);
    switch (status) {
      case 400:
        return CrmJson(status, CrmErrorList("INVALID_FIELD", "Bad value for a field"));
      case 401:
        return InvalidSession();
      case 403:
        return CrmJson(status,
                       CrmErrorList("REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded."));
      case 404:
        return NotFound();
      case 503:
        return CrmJson(status,
                       CrmErrorList("SERVER_UNAVAILABLE", "Server temporarily unavailable"));
      default:
        return CrmJson(status, CrmErrorList("UNKNOWN_EXCEPTION",
                                            "An unexpected error occurred. Please include this "
                                            "ErrorId if you contact support: 1234567890-12345"));
    }
  }
  const int ok_status = endpoint == "crm.create" ? 201 : 200;
  if (endpoint.rfind("crm.collection.", 0) == 0) {
    if (fault.kind == "malformed") return CrmJson(ok_status, R"([{"id":"a0X5g00000AbCdE","succ)");
    return CrmJson(ok_status, "[{\"id\":\"a0X5g00000AbCd\xe9\",\"errors\":[],\"success\":true}]");
  }
  if (fault.kind == "malformed") {
    if (endpoint == "crm.query")
      return CrmJson(ok_status, R"({"totalSize":3,"done":true,"records":[{"attributes":)");
    return CrmJson(ok_status, R"({"id":"a0X5g00000AbCdE","succ)");
  }
  // encoding: Latin-1 bytes where UTF-8 belongs.
  if (endpoint == "crm.query") {
    return CrmJson(ok_status,
                   "{\"totalSize\":1,\"done\":true,\"records\":[{\"attributes\":{\"type\":"
                   "\"PaloAlto_Firewall__c\"},\"Name\":\"Pare-feu \xe9t\xe9\",\"Id\":"
                   "\"a0X5g00000AbCdEAAA\",\"Numero_de_serie__c\":\"0212\xe9\","
                   "\"Compte__c\":null}]}");
  }
  return CrmJson(ok_status, "{\"id\":\"a0X5g00000AbCd\xe9\",\"errors\":[],\"success\":true}");
}

void CrmOrg::AppendState(std::string& out) const {
  std::lock_guard lock(mutex_);
  Member(out, "created", created_, true);
  Member(out, "updated", updated_);
  out += ",\"records\":[";
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& record = records_[i];
    if (i > 0) out += ',';
    out += '{';
    Member(out, "Id", record.id, true);
    Member(out, "Name", record.name);
    out += ",\"history\":[";
    for (size_t h = 0; h < record.history.size(); ++h) {
      if (h > 0) out += ',';
      json::AppendString(out, record.history[h]);
    }
    out += "],\"fields\":{";
    bool first = true;
    for (const auto& [name, value] : record.fields) {
      if (!first) out += ',';
      first = false;
      json::AppendString(out, name);
      out += ':';
      AppendValue(out, value);
    }
    out += "}}";
  }
  out += ']';
}

}  // namespace kestrelsync::sandbox
