#include "core/json_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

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
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Status CheckDepth(std::string_view text) {
  if (NestingDepth(text) <= limits::kMaxJsonDepth) return Ok();
  return Fail(fmt::format("JSON nested deeper than {} levels", limits::kMaxJsonDepth));
}

namespace {

// The parser's error as `detail` tells it.
std::string ErrorText(std::string error, ErrorDetail detail) {
  if (detail == ErrorDetail::kLimitOnly) return {};
  if (!error.empty() && error.front() == '[') {
    if (size_t end = error.find("] "); end != std::string::npos) error.erase(0, end + 2);
  }
  if (detail == ErrorDetail::kWithoutContent) {
    if (size_t last = error.find("; last read:"); last != std::string::npos) error.resize(last);
  }
  return error;
}

// The bytes a string holds as they stand: printable ASCII but the quote and
// the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the UTF-8 sequence at `at` (a byte of 0x80 or more), or 0
// when it is not one the parser accepts (shortest form, no surrogates, at
// most U+10FFFF).
size_t Utf8Length(const char* at, const char* end) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(at[i]); };
  const auto follows = [&](size_t i, unsigned char low, unsigned char high) {
    return at + i < end && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads JSON of the plain kind every answer the job reads is made of: at
// most limits::kMaxJsonDepth levels, integers that fit in 64 bits, no
// fractions or exponents, UTF-8 strings, no byte order mark. It reads the
// grammar nlohmann's parser reads and gives the same events for it, at a
// fraction of the cost; whatever is not plain (an error included) it leaves
// to that parser by returning false, so every error text stays the parser's
// own. Without `kEvents` it only tells whether the text is plain.
template <class Sax, bool kEvents>
class PlainJson {
 public:
  PlainJson(std::string_view text, Sax* sax)
      : at_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  // True when the text is one plain value between blanks and every event
  // was taken; false as soon as it is not plain or `sax` stops the reading.
  bool Read() {
    std::array<bool, limits::kMaxJsonDepth> in_object{};
    size_t depth = 0;
    for (;;) {
      // A value: a scalar, or the opening of an object or array.
      SkipBlanks();
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '{' || c == '[') {
        ++at_;
        const bool object = c == '{';
        if (depth == in_object.size() || !Open(object)) return false;
        in_object[depth++] = object;
        SkipBlanks();
        if (at_ == end_ || *at_ != (object ? '}' : ']')) {
          if (object && !Key()) return false;
          continue;  // its first value
        }
        ++at_;
        if (!Close(in_object[--depth])) return false;
      } else if (!Scalar(c)) {
        return false;
      }
      // After a value: a comma and the next one, or the ends of the objects
      // and arrays it closes, or the end of the text.
      for (;;) {
        SkipBlanks();
        if (depth == 0) return at_ == end_;
        if (at_ == end_) return false;
        const char next = *at_++;
        const bool object = in_object[depth - 1];
        if (next == ',') {
          if (object && !Key()) return false;
          break;
        }
        if (next != (object ? '}' : ']') || !Close(object)) return false;
        --depth;
      }
    }
  }

  // Whether a false Read was the reader's doing.
  bool stopped() const { return stopped_; }

 private:
  static constexpr size_t kUnknownSize = static_cast<size_t>(-1);  // as nlohmann's parser says

  void SkipBlanks() {
    while (at_ != end_ && IsBlank(*at_)) ++at_;
  }

  bool Open(bool object) {
    if constexpr (kEvents) {
      return Took(object ? sax_->start_object(kUnknownSize) : sax_->start_array(kUnknownSize));
    }
    return true;
  }

  bool Close(bool object) {
    if constexpr (kEvents) return Took(object ? sax_->end_object() : sax_->end_array());
    return true;
  }

  // A member's name and its colon.
  bool Key() {
    SkipBlanks();
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    if (!String()) return false;
    if constexpr (kEvents) {
      if (!Took(sax_->key(text_))) return false;
    }
    SkipBlanks();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  bool Scalar(char c) {
    switch (c) {
      case '"':
        ++at_;
        return String() && Event([&] { return sax_->string(text_); });
      case 't':
        return Word("true") && Event([&] { return sax_->boolean(true); });
      case 'f':
        return Word("false") && Event([&] { return sax_->boolean(false); });
      case 'n':
        return Word("null") && Event([&] { return sax_->null(); });
      default:
        return Number();
    }
  }

  template <class Call>
  bool Event(Call call) {
    if constexpr (kEvents) return Took(call());
    return true;
  }

  // What the reader said of an event: false stops the reading.
  bool Took(bool taken) {
    stopped_ = stopped_ || !taken;
    return taken;
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // An integer: one beyond 64 bits, a fraction and an exponent the parser
  // reads as a floating-point number, which is not plain.
  bool Number() {
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !IsDigit(*at_)) return false;
    uint64_t value = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      for (; at_ != end_ && IsDigit(*at_); ++at_) {
        const auto digit = static_cast<unsigned>(*at_ - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
      }
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    if (!negative) return Event([&] { return sax_->number_unsigned(value); });
    constexpr auto kMostNegative = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    if (value > kMostNegative) return false;
    const int64_t signed_value =
        value == kMostNegative ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
    return Event([&] { return sax_->number_integer(signed_value); });
  }

  // A string's content after its opening quote, through its closing one, into
  // text_ when there are events.
  bool String() {
    if constexpr (kEvents) text_.clear();
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && kPlainStringByte[static_cast<unsigned char>(*at_)]) ++at_;
      if constexpr (kEvents) text_.append(run, at_);
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      const size_t length = Utf8Length(at_, end_);
      if (length == 0) return false;
      if constexpr (kEvents) text_.append(at_, length);
      at_ += length;
    }
  }

  // An escape, from its backslash.
  bool Escape() {
    ++at_;
    if (at_ == end_) return false;
    char plain = 0;
    switch (*at_++) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return CodePoint();
      default:
        return false;
    }
    if constexpr (kEvents) text_ += plain;
    return true;
  }

  // The four hexadecimal digits after "\u", and the low half that must follow
  // a high surrogate.
  bool CodePoint() {
    uint32_t code = 0;
    if (!Hex4(&code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low = 0;
      if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if constexpr (kEvents) AppendUtf8(text_, code);
    return true;
  }

  bool Hex4(uint32_t* code) {
    if (end_ - at_ < 4) return false;
    const std::optional<uint32_t> read = ReadHex4(std::string_view(at_, 4));
    if (!read) return false;
    at_ += 4;
    *code = *read;
    return true;
  }

  const char* at_;
  const char* end_;
  Sax* sax_;
  bool stopped_ = false;
  std::string text_;  // the string or name being read, when there are events
};

}  // namespace

bool IsPlain(std::string_view text) { return PlainJson<EventReader, false>(text, nullptr).Read(); }

std::optional<uint32_t> ReadHex4(std::string_view digits) {
  if (digits.size() != 4) return std::nullopt;
  uint32_t code = 0;
  for (const char c : digits) {
    uint32_t digit = 0;
    if (IsDigit(c)) {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    code = code * 16 + digit;
  }
  return code;
}

// Plain text nests at most limits::kMaxJsonDepth levels, so text read whole
// by the quick reader needs no nesting check.
Result<nlohmann::json> Parse(std::string_view text, ErrorDetail detail) {
  {
    // The tree takes every event: a false reading means the text is not
    // plain, and what was built of it is dropped.
    nlohmann::json value;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> tree(value, /*allow_exceptions=*/false);
    if (PlainJson<decltype(tree), true>(text, &tree).Read()) return value;
  }
  if (Status shallow = CheckDepth(text); !shallow.ok()) return Fail(std::move(shallow).error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorText(e.what(), detail));
  }
}

Status ReadEvents(std::string_view text, EventReader& reader, ErrorDetail detail) {
  PlainJson<EventReader, true> plain(text, &reader);
  if (plain.Read()) return Ok();
  // Where the reader stopped, the parser would stop too: it hands the same
  // events up to there, unless the nesting check refuses the text first.
  if (plain.stopped() && CheckDepth(text).ok()) return Fail(ErrorText(reader.error(), detail));
  // Otherwise the parser reads it, as if the quick reading had not been.
  reader.Restart();
  if (Status shallow = CheckDepth(text); !shallow.ok()) return shallow;
  if (nlohmann::json::sax_parse(text, &reader)) return Ok();
  return Fail(ErrorText(reader.error(), detail));
}

std::string TextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace kestrelsync::json
