#include "core/json_writer.hpp"

#include <array>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrelsync::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0f];
}

// Bytes that always travel as they are; 0xe2 is not among them, as it may
// open U+2028 or U+2029.
constexpr bool PassesRawByTest(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xe2;
}

// The same as a table: every byte of every text written goes through it.
constexpr std::array<bool, 256> kPassesRaw = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = PassesRawByTest(static_cast<unsigned char>(c));
  return table;
}();

constexpr bool PassesRaw(unsigned char c) { return kPassesRaw[c]; }

#if defined(__SSE2__)
// Of the 16 bytes at `at`, those that do not pass raw: bit i for byte i.
int NotRaw(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Below 0x20: at most 0x1f, compared unsigned.
  const __m128i controls = _mm_set1_epi8(0x1f);
  __m128i stop = _mm_cmpeq_epi8(_mm_max_epu8(bytes, controls), controls);
  for (const char special : {'"', '\\', '<', '>', '&', '\xe2'}) {
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(special)));
  }
  return _mm_movemask_epi8(stop);
}
#endif

// Where the run of bytes that pass raw, from `at`, ends: the first byte that
// does not, or the end. Most texts are plain: they are read sixteen bytes at
// a time where the processor can.
size_t RawRunEnd(std::string_view text, size_t at) {
#if defined(__SSE2__)
  if (text.size() >= 16) {
    for (; at + 16 <= text.size(); at += 16) {
      if (const int stop = NotRaw(text.data() + at); stop != 0) {
        return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
      }
    }
    if (at == text.size()) return at;
    // The last bytes: the last sixteen, those before `at` left out.
    const size_t last = text.size() - 16;
    const auto stop = static_cast<unsigned>(NotRaw(text.data() + last)) >> (at - last);
    return stop == 0 ? text.size() : at + static_cast<size_t>(__builtin_ctz(stop));
  }
#endif
  while (at < text.size() && PassesRaw(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    // Most texts are plain: copy each run of such bytes in one piece.
    const size_t run = RawRunEnd(text, i);
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaped so that a string can never open or close markup when the
      // document is embedded in HTML.
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
          // U+2028 and U+2029 end a line in JavaScript source, so they never
          // travel raw.
          out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string StringLiteral(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

void Append(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, Object>) {
          out += '{';
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out += ',';
            first = false;
            AppendString(out, key);
            out += ':';
            Append(out, member);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            Append(out, v[i]);
          }
          out += ']';
        } else {
          static_assert(std::is_same_v<T, Raw>);
          out += v.text;
        }
      },
      value.v);
}

std::string Write(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace kestrelsync::json
