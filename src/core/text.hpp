// Small text helpers every concern shares: case, replacement, header-safe
// values, the "first of many" lists of warnings, and maps keyed by text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrelsync::text {

/// The hash of a text, whichever type holds it: a map keyed by std::string
/// finds a std::string_view without a copy of it.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

/// A map keyed by text that finds any text type.
template <typename Value>
using Map = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;

/// The text with its ASCII letters in lower case; every other byte as it is.
std::string ToLower(std::string_view text);

/// Replaces every occurrence of `what` in `text` by `with`, left to right,
/// never inside a replacement already made; an empty `what` changes nothing.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with);

/// True when the text holds a byte below 0x20 or 0x7f: a session id, token or
/// key holding one would add lines of its own to a request's headers.
bool HasControlCharacter(std::string_view text);

/// `head` followed by the items named, ", " between them, and ", ... and N
/// more" when `count` is more than the items named: the form of a warning
/// that names the first of many.
std::string FirstOfMany(std::string_view head, std::span<const std::string> named, size_t count);

}  // namespace kestrelsync::text
