// Small readers shared by the decoders of the management server's answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelsync::pano {

/// Reads a whole decimal number with an optional leading sign, covering the
/// whole text and within 64 signed bits. Returns "" and sets `value` on
/// success; otherwise the reader's error text, such as
/// `strconv.ParseInt: parsing " 4": invalid syntax`, and leaves `value` alone.
std::string ReadInt64(std::string_view text, int64_t& value);

/// The text without the blanks, tabs, carriage returns and line feeds around it.
std::string_view TrimBlanks(std::string_view text);

/// The text in double quotes, with quotes, backslashes and control bytes
/// escaped, so that an error text shows exactly what was read.
std::string Quote(std::string_view text);

}  // namespace kestrelsync::pano
