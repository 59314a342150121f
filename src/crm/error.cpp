#include "crm/error.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_depth.hpp"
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
std::optional<CodeAndMessage> readJsonErrorList(std::string_view body) {
  if (!json::DepthError(body).empty()) return std::nullopt;
  nlohmann::json list = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array() || list.empty()) return std::nullopt;
  for (const nlohmann::json& item : list) {
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"message", "errorCode"}) {
      auto it = item.find(key);
      if (it != item.end() && !it->is_string() && !it->is_null()) return std::nullopt;
    }
  }
  const nlohmann::json& first = list.front();
  CodeAndMessage found;
  if (auto it = first.find("errorCode"); it != first.end() && it->is_string()) {
    found.code = it->get<std::string>();
  }
  if (auto it = first.find("message"); it != first.end() && it->is_string()) {
    found.message = it->get<std::string>();
  }
  return found;
}

// The SOAP API's error answer: a fault inside the envelope's body. Any
// well-formed document counts, whatever its root; a missing part reads empty.
std::optional<CodeAndMessage> readSoapFault(std::string_view body) {
  CodeAndMessage found;
  bool seen = false;
  std::string error =
      xml::ReadDocument(body, {"", "Body", "Fault"}, [&](const xml::Element& fault) {
        if (seen) return;
        seen = true;
        found.code = fault.Text({"faultcode"});
        found.message = fault.Text({"faultstring"});
      });
  if (!error.empty()) return std::nullopt;
  return found;
}

}  // namespace

CrmError ParseCrmError(long status, std::string_view body) {
  std::optional<CodeAndMessage> found = readJsonErrorList(body);
  if (!found) found = readSoapFault(body);
  if (!found)
    return CrmError{.text = std::string(body), .status = status, .code = {}, .message = {}};
  return CrmError{
      .text = fmt::format("{} Error. http code: {} Error Message:  {} Error Code: {}", kClientTag,
                          status, found->message, found->code),
      .status = status,
      .code = std::move(found->code),
      .message = std::move(found->message),
  };
}

}  // namespace kestrelsync::crm
