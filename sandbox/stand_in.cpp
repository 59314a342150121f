#include "sandbox/stand_in.hpp"

#include <cctype>

#include "core/json_writer.hpp"

namespace kestrelsync::sandbox {

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so a plain char above 0x7F must
  // pass through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void Member(std::string& out, std::string_view key, std::string_view text, bool first) {
  if (!first) out += ',';
  json::AppendString(out, key);
  out += ':';
  json::AppendString(out, text);
}

void Member(std::string& out, std::string_view key, long long number, bool first) {
  if (!first) out += ',';
  json::AppendString(out, key);
  out += ':';
  out += std::to_string(number);
}

void TextMembers(std::string& out,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Only the first member goes without a comma, so the list must open its object; an empty list
  // appends nothing.
  bool first = true;
  for (const auto& [key, text] : members) {
    Member(out, key, text, first);
    first = false;
  }
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

}  // namespace kestrelsync::sandbox
