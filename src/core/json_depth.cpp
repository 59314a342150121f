/*
 * Measures bracket nesting in one pass with a counter and no recursion, so the check itself cannot
 * exhaust the stack on deep input.
 */
#include "core/json_depth.hpp"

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
        // Skips the escaped character, so that \" does not end the string.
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
        // A stray closer must not wrap the unsigned depth below zero: "][" gives 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::string DepthError(std::string_view text) {
  if (NestingDepth(text) <= limits::kMaxJsonDepth) return {};
  return fmt::format("JSON nested deeper than {} levels", limits::kMaxJsonDepth);
}

}  // namespace kestrelsync::json
