/*
 * Strict parsing and text helpers: a signed 64-bit integer reader, a trimmer, and a quoting
 * function the integer reader uses to show the rejected text in its errors.
 */
#include "pano/text_readers.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestrelsync::pano {

Result<int64_t> ReadInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return Fail(fmt::format("not a whole number: {}", Quote(text))); };
  if (digits.empty()) return syntax();
  // Accumulate as a negative number: its range holds the most negative value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t accumulated = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    const int digit = c - '0';
    // Checked before multiplying, as signed overflow is undefined. With accumulated at
    // -922337203685477580, digit 8 gives that same bound and lands on the minimum; digit 9 gives a
    // bound of -922337203685477579 and overflows. The loop still runs on, so a later letter is
    // reported as a syntax error.
    if (accumulated < (kMin + digit) / 10) overflow = true;
    if (!overflow) accumulated = accumulated * 10 - digit;
  }
  // The minimum is valid with a minus sign alone: it has no positive counterpart.
  if (overflow || (!negative && accumulated == kMin)) {
    return Fail(fmt::format("whole number out of range: {}", Quote(text)));
  }
  return negative ? accumulated : -accumulated;
}

// Returns a view into the caller's text, so that text must outlive it.
std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\x{:02x}", byte);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace kestrelsync::pano
