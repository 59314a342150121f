// Small readers shared by the decoders of the management server's answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::pano {

/// Reads a whole decimal number with an optional leading sign, covering the
/// whole text and within 64 signed bits. Returns the number, or the reader's
/// error: `not a whole number: " 4"`, `whole number out of range: "..."`.
Result<int64_t> ReadInt64(std::string_view text);

/// The text without the blanks, tabs, carriage returns and line feeds around it.
std::string_view TrimBlanks(std::string_view text);

/// The text in double quotes, with quotes, backslashes and control bytes
/// escaped, so that an error text shows exactly what was read.
std::string Quote(std::string_view text);

}  // namespace kestrelsync::pano
