#include "core/json_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/limits.hpp"

namespace kestrelsync::json {

size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Status CheckDepth(std::string_view text) {
  if (NestingDepth(text) <= limits::kMaxJsonDepth) return Ok();
  return Fail(fmt::format("JSON nested deeper than {} levels", limits::kMaxJsonDepth));
}

namespace {

// The parser's error as `detail` tells it.
std::string ErrorText(std::string error, ErrorDetail detail) {
  if (detail == ErrorDetail::kLimitOnly) return {};
  if (!error.empty() && error.front() == '[') {
    if (size_t end = error.find("] "); end != std::string::npos) error.erase(0, end + 2);
  }
  if (detail == ErrorDetail::kWithoutContent) {
    if (size_t last = error.find("; last read:"); last != std::string::npos) error.resize(last);
  }
  return error;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, ErrorDetail detail) {
  if (Status shallow = CheckDepth(text); !shallow.ok()) return Fail(std::move(shallow).error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorText(e.what(), detail));
  }
}

Status ReadEvents(std::string_view text, EventReader& reader, ErrorDetail detail) {
  if (Status shallow = CheckDepth(text); !shallow.ok()) return shallow;
  if (nlohmann::json::sax_parse(text, &reader)) return Ok();
  return Fail(ErrorText(reader.error(), detail));
}

std::string TextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace kestrelsync::json
