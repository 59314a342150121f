// Compact JSON writing: no blanks, object keys in ascending byte order, and the
// characters <, > and & escaped, so a text can never close an HTML context.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrelsync::json {

/// Appends `text` as a JSON string: quotation mark and backslash escaped with a
/// backslash; \n \r \t; other characters below U+0020 and < > & as \u00XX
/// (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; all other bytes
/// unchanged (UTF-8 passes through raw).
void AppendString(std::string& out, std::string_view text);
/// `text` as a JSON string, as AppendString writes it.
std::string StringLiteral(std::string_view text);

struct Value;
using Object = std::map<std::string, Value, std::less<>>;  // byte order
using Array = std::vector<Value>;
struct Null {};
/// A piece of JSON text written as it stands (already compact).
struct Raw {
  std::string text;
};

struct Value {
  std::variant<Null, bool, int64_t, std::string, Object, Array, Raw> v;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(Null) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(int64_t i) : v(i) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Raw r) : v(std::move(r)) {}
};

void Append(std::string& out, const Value& value);
std::string Write(const Value& value);

}  // namespace kestrelsync::json
