/*
 * Builds the JSON and SOAP answers that the login and record code returns, along with the schema
 * lookup, id and value helpers they need. Errors are made in two layers: CrmErrorList or SoapFault
 * writes the body, then CrmJson or SoapAnswer adds the status and content type. New ids are also
 * made in two steps, digits from Base62 and then the suffix from WithChecksum. The functions keep
 * no state between calls.
 */
#include "sandbox/crm_org_parts.hpp"

#include <algorithm>
#include <cctype>

#include "core/json_writer.hpp"
#include "core/xml.hpp"

namespace kestrelsync::sandbox::crm_org {

const FieldDef* FindField(std::string_view name) {
  // The result points into the static kSchema table, so it stays valid. Callers use its name as
  // the one spelling under which a field is stored: "UPTIME__C" leads to "Uptime__c".
  const std::string wanted = Lower(name);
  for (const FieldDef& def : kSchema) {
    if (Lower(def.name) == wanted) return &def;
  }
  return nullptr;
}

std::string CrmErrorList(std::string_view code, std::string_view message, std::string_view field) {
  std::string out = "[{";
  Member(out, "message", message, true);
  Member(out, "errorCode", code);
  // The list is left out when no field is named; CollectionFailure puts an empty one in its place.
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

Answer OAuthError(int status, std::string_view error, std::string_view description) {
  std::string out = "{";
  Member(out, "error", error, true);
  Member(out, "error_description", description);
  return {status, std::string(kJsonType), out + "}"};
}

Answer InvalidClient() { return OAuthError(400, "invalid_client", "invalid client credentials"); }

Answer InvalidLogin() {
  return SoapAnswer(500, SoapFault("sf:INVALID_LOGIN",
                                   "INVALID_LOGIN: Invalid username, password, security token; "
                                   "or user locked out.",
                                   true));
}

bool IsRecordId(std::string_view text, std::string_view prefix) {
  if ((text.size() != 15 && text.size() != 18) || text.substr(0, 3) != prefix) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The three-character suffix that makes a 15-character id case-insensitive.
std::string WithChecksum(std::string id) {
  // Each group of five characters gives one suffix character, with bit i set when character i is a
  // capital. In "0055g00000Ab1Cd" the first two groups have none and give 'A'; "Ab1Cd" sets bits 0
  // and 3, so 9 gives 'J' and the suffix is AAJ. The id must hold at least 15 characters.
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
  // Digits are filled in from the right: 125 at width 3 gives 1, then 2, then 0, so "021". A
  // number too big for the width loses its high digits.
  for (size_t i = width; i-- > 0; n /= 62) out[i] = kDigits[n % 62];
  return out;
}

void AppendValue(std::string& out, const CrmOrg::Value& value) {
  // An empty text is written as "" here; AppendQueried turns it into null for queries.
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

}  // namespace kestrelsync::sandbox::crm_org
