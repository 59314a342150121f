// A guard run before a JSON document is parsed: nlohmann's parser itself
// keeps its own stack, but the code that turns a parsed value into the job's
// own values walks it by recursion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelsync::json {

/// The deepest nesting of arrays and objects in `text`, counted outside
/// strings, without parsing it; text that is not JSON gives some count.
size_t NestingDepth(std::string_view text);

/// "" when `text` nests at most limits::kMaxJsonDepth levels, otherwise the
/// error that refuses it: "JSON nested deeper than 64 levels".
std::string DepthError(std::string_view text);

}  // namespace kestrelsync::json
