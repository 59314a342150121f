#include "crm/error.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/xml.hpp"

namespace kestrelsync::crm {
namespace {

struct CodeAndMessage {
  std::string code;
  std::string message;
};

// The REST API's error answer: a list of objects, each with a message and an
// error code (some add the fields concerned). Anything else, an empty list
// included, is not that shape.
std::optional<CodeAndMessage> ReadJsonErrorList(std::string_view body) {
  Result<nlohmann::json> parsed = json::Parse(body);
  if (!parsed.ok()) return std::nullopt;
  const nlohmann::json& list = *parsed;
  if (!list.is_array() || list.empty()) return std::nullopt;
  for (const nlohmann::json& item : list) {
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"message", "errorCode"}) {
      auto it = item.find(key);
      if (it != item.end() && !it->is_string() && !it->is_null()) return std::nullopt;
    }
  }
  const nlohmann::json& first = list.front();
  return CodeAndMessage{.code = json::TextMember(first, "errorCode"),
                        .message = json::TextMember(first, "message")};
}

// The SOAP API's error answer: a fault inside the envelope's body. Any
// well-formed document counts, whatever its root; a missing part reads empty.
std::optional<CodeAndMessage> ReadSoapFault(std::string_view body) {
  CodeAndMessage found;
  bool seen = false;
  Status read = xml::ReadDocument(body, {"", "Body", "Fault"}, [&](const xml::Element& fault) {
    if (seen) return;
    seen = true;
    found.code = fault.Text({"faultcode"});
    found.message = fault.Text({"faultstring"});
  });
  if (!read.ok()) return std::nullopt;
  return found;
}

}  // namespace

CrmError PlainError(std::string text, long status) {
  return CrmError{.text = std::move(text), .status = status, .code = {}, .message = {}};
}

CrmError StatedError(long status, std::string code, std::string message) {
  // Two blanks after "Error Message:", as operators' alerts expect the text.
  return CrmError{
      .text = fmt::format("{} Error. http code: {} Error Message:  {} Error Code: {}", kClientTag,
                          status, message, code),
      .status = status,
      .code = std::move(code),
      .message = std::move(message),
  };
}

void ClientLine(std::initializer_list<std::string_view> parts) {
  log::ClientLine(kClientTag, parts);
}

CrmError ParseCrmError(long status, std::string_view body) {
  std::optional<CodeAndMessage> found = ReadJsonErrorList(body);
  if (!found) found = ReadSoapFault(body);
  if (!found) return PlainError(std::string(body), status);
  return StatedError(status, std::move(found->code), std::move(found->message));
}

}  // namespace kestrelsync::crm
