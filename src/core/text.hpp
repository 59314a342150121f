// Small text helpers every concern shares: case, replacement, header-safe
// values, the "first of many" lists of warnings, and maps keyed by text.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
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

/// What each byte becomes in an escaped text: the bytes named get their
/// replacement, every other byte stays as it is. Built at compile time:
///   constexpr text::Substitutions kHtml = {{'<', "&lt;"}, {'&', "&amp;"}};
class Substitutions {
 public:
  struct Entry {
    char byte;
    std::string_view with;
  };
  constexpr Substitutions(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) with_[static_cast<unsigned char>(entry.byte)] = entry.with;
  }
  /// The replacement of `byte`, empty when it stays.
  constexpr std::string_view operator[](char byte) const {
    return with_[static_cast<unsigned char>(byte)];
  }

 private:
  std::array<std::string_view, 256> with_{};
};

/// The text with each byte that `substitutions` names replaced.
std::string Substitute(std::string_view text, const Substitutions& substitutions);

/// True when the text holds a byte below 0x20 or 0x7f: a session id, token or
/// key holding one would add lines of its own to a request's headers.
bool HasControlCharacter(std::string_view text);

/// `head` followed by the items named, ", " between them, and ", ... and N
/// more" when `count` is more than the items named: the form of a warning
/// that names the first of many.
std::string FirstOfMany(std::string_view head, std::span<const std::string> named, size_t count);

}  // namespace kestrelsync::text
