// Reading a JSON answer: the nesting guard every answer passes, then the
// parse, in one call. nlohmann's parser keeps its own stack, but the code
// that turns a parsed value into the job's own values walks it by recursion.
// Text of the plain kind the job's peers send (integers, UTF-8 strings, at
// most limits::kMaxJsonDepth levels) is read by a reader of our own that
// gives the parser's events for it; anything else, and every error, is left
// to nlohmann's parser, so what is accepted and every error text are its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrelsync::json {

/// The deepest nesting of arrays and objects in `text`, counted outside
/// strings, without parsing it; text that is not JSON gives some count.
size_t NestingDepth(std::string_view text);

/// Ok when `text` nests at most limits::kMaxJsonDepth levels, otherwise the
/// error that refuses it: "JSON nested deeper than 64 levels".
Status CheckDepth(std::string_view text);

/// How a parse error is told:
///  - kFull: the parser's text;
///  - kWithoutContent: without its "; last read: ..." part, which quotes the
///    answer (in a token answer cut short, the token);
///  - kLimitOnly: only the nesting limit's refusal; any other error is "".
enum class ErrorDetail { kFull, kWithoutContent, kLimitOnly };

/// Checks the nesting (CheckDepth), then parses. Returns the value, or the
/// error as `detail` tells it, without the parser's own "[json.exception...]"
/// prefix, which says nothing to a reader of the log. Throws nothing.
Result<nlohmann::json> Parse(std::string_view text, ErrorDetail detail = ErrorDetail::kFull);

/// A reader of a JSON text's events (nlohmann's SAX interface) for answers
/// read into the job's own values without a parsed tree between: it keeps
/// the parser's error for ReadEvents.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool parse_error(size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) final {
    error_ = error.what();
    return false;
  }
  bool binary(binary_t& /*value*/) final { return true; }  // not in a JSON text
  const std::string& error() const { return error_; }
  /// Forgets every event handed so far: the text is read again from its
  /// start (by nlohmann's parser, when it turns out not to be plain).
  virtual void Restart() = 0;

 private:
  std::string error_;
};

/// Checks the nesting (CheckDepth), then hands the events of `text` to
/// `reader`, as strict as Parse. Ok when the text is JSON the reader took
/// whole; the error as Parse tells it (a reader that stops the parse by
/// returning false gives ""). Plain text is read in one pass; a text that
/// turns out not to be plain is read again by the parser after
/// `reader.Restart()`.
Status ReadEvents(std::string_view text, EventReader& reader,
                  ErrorDetail detail = ErrorDetail::kFull);

/// Whether `text` is of the plain kind read without nlohmann's parser: one
/// value between blanks, integers that fit in 64 bits, no fractions or
/// exponents, UTF-8 strings, at most limits::kMaxJsonDepth levels.
bool IsPlain(std::string_view text);

/// The code unit that four hexadecimal digits (either case) spell, as after
/// "\u" in a JSON string; std::nullopt when `digits` is anything else.
std::optional<uint32_t> ReadHex4(std::string_view digits);

/// The text of an object's member, "" when it is absent or not a text.
std::string TextMember(const nlohmann::json& object, const char* key);

}  // namespace kestrelsync::json
