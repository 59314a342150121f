/*
 * Byte-wise text helpers: none looks at the locale or decodes UTF-8. Apart from ReplaceAll, which
 * edits its argument in place, they leave their input alone.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace kestrelsync::text {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty text is found at every position, so the loop below would never end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    // Stepping over the replacement keeps "a" to "aa" from matching its own output forever.
    at += with.size();
  }
}

std::string Substitute(std::string_view text, const Substitutions& substitutions) {
  std::string out;
  out.reserve(text.size());
  size_t run = 0;  // the start of the bytes not yet written, all staying as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view with = substitutions[text[i]];
    if (with.empty()) continue;
    // Unchanged bytes are copied as one run: in "a<b" this writes "a", and the append after the
    // loop writes "b".
    out.append(text, run, i - run);
    out += with;
    run = i + 1;
  }
  out.append(text, run);
  return out;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

std::string FirstOfMany(std::string_view head, std::span<const std::string> named, size_t count) {
  std::string message(head);
  for (size_t i = 0; i < named.size(); ++i) {
    if (i > 0) message += ", ";
    message += named[i];
  }
  // With two named and a count of 5 this adds ", ... and 3 more"; the test also keeps the unsigned
  // subtraction from wrapping.
  if (count > named.size()) message += fmt::format(", ... and {} more", count - named.size());
  return message;
}

}  // namespace kestrelsync::text
