#include "app/envfile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/file.hpp"
#include "core/limits.hpp"

extern char** environ;

namespace kestrelsync::app {
namespace {

using Definitions = std::map<std::string, std::string>;

constexpr char kFileName[] = ".env";

// Operators expect the wording of the usual command-line tools: "open .env:
// no such file or directory". The C library capitalises its messages.
std::string FileError(const char* operation, int error_number) {
  return fmt::format("{} {}: {}", operation, kFileName, file::ErrorText(error_number));
}

// Blank for the purpose of skipping a line: ASCII white space and the Unicode
// space characters, as their UTF-8 bytes (the file is never decoded).
// clang-format off
constexpr std::string_view kBlankSequences[] = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",  // U+0085, U+00A0, U+1680
    // U+2000 to U+200A
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    // U+2028, U+2029, U+202F, U+205F, U+3000
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
// clang-format on

// Trimming the left end is enough: UTF-8 is prefix-free, so a line that is
// blank when read from the right is blank when read from the left too.
bool IsIgnoredLine(std::string_view line) {
  bool trimmed = true;
  while (trimmed && !line.empty()) {
    trimmed = false;
    for (std::string_view blank : kBlankSequences) {
      if (line.starts_with(blank)) {
        line.remove_prefix(blank.size());
        trimmed = true;
        break;
      }
    }
  }
  return line.empty() || line.front() == '#';
}

// A "#" starts a comment unless it sits inside quotes. Quotes are tracked per
// "#"-separated segment: a segment holding a lone quote character opens or
// closes a quoted stretch, and is kept either way.
std::string DropComments(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string kept;
  bool quote_open = false;
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t hash = line.find('#', start);
    const std::string_view segment =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool keep;
    if (std::count(segment.begin(), segment.end(), '"') == 1 ||
        std::count(segment.begin(), segment.end(), '\'') == 1) {
      quote_open = !quote_open;
      keep = true;
    } else {
      keep = first || quote_open;
    }
    if (keep) {
      if (!first) kept += '#';
      kept += segment;
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

bool IsKeyBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view ParseKey(std::string_view part) {
  auto skip_leading = [&part] {
    while (!part.empty() && IsKeyBlank(part.front())) part.remove_prefix(1);
  };
  skip_leading();
  constexpr std::string_view kExport = "export";
  if (part.size() > kExport.size() && part.starts_with(kExport) &&
      IsKeyBlank(part[kExport.size()])) {
    part.remove_prefix(kExport.size());
    skip_leading();
  }
  while (!part.empty() && IsKeyBlank(part.back())) part.remove_suffix(1);
  return part;
}

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Replaces $NAME, ${NAME} and \$ references. An opening parenthesis right
// after the dollar sign belongs to the reference, so "$(NAME)" reads NAME and
// leaves the ")" behind; a "$(" with no name after it stays as written. The
// table is the only source: the process environment is never consulted, so a
// file reads the same whatever shell starts the job. A value that would grow
// past limits::kMaxEnvLineBytes is refused: references doubling line after
// line would otherwise reach gigabytes from a file of a few hundred bytes.
// The error is the line's; ParseLine names the line.
Result<std::string> ExpandReferences(std::string_view text, const Definitions& definitions) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
    if (escaped) ++i;
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '(') ++i;
    if (i < text.size() && text[i] == '{') ++i;
    const size_t name_start = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    if (i < text.size() && text[i] == '}') ++i;
    const std::string_view reference = text.substr(start, i - start);
    if (escaped) {
      out += reference.substr(1);
    } else if (!name.empty()) {
      if (auto it = definitions.find(std::string(name)); it != definitions.end()) out += it->second;
    } else {
      out += reference;
    }
    if (out.size() > limits::kMaxEnvLineBytes) {
      return Fail(fmt::format("is longer than {} bytes once its references are replaced",
                              limits::kMaxEnvLineBytes));
    }
  }
  return out;
}

// Two passes, in this order, so that "\\n" gives a backslash and an n while
// "\n" gives a line feed; "\$" survives both to be read as a literal dollar.
std::string UnescapeDoubleQuoted(std::string_view text) {
  std::string first;
  first.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next == 'n') {
        first += '\n';
      } else if (next == 'r') {
        first += '\r';
      } else {
        first += '\\';
        first += next;
      }
    } else {
      first += text[i];
    }
  }
  std::string second;
  second.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
    second += first[i];
  }
  return second;
}

Result<std::string> ParseValue(std::string_view part, const Definitions& definitions) {
  while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  if (part.size() < 2) return std::string(part);
  const std::string_view inner = part.substr(1, part.size() - 2);
  if (part.front() == '\'' && part.back() == '\'') return std::string(inner);
  if (part.front() == '"' && part.back() == '"') {
    return ExpandReferences(UnescapeDoubleQuoted(inner), definitions);
  }
  return ExpandReferences(part, definitions);
}

// A ":" before the first "=" (or with no "=" at all) separates a YAML-style
// line; otherwise the first "=" does, so URL values keep their colons.
Status ParseLine(std::string_view raw_line, size_t number, Definitions& definitions) {
  const std::string line = DropComments(raw_line);
  const size_t equals = line.find('=');
  const size_t colon = line.find(':');
  const size_t cut = colon != std::string::npos && (equals == std::string::npos || colon < equals)
                         ? colon
                         : equals;
  if (cut == std::string::npos) return Fail("Can't separate key from value");
  const std::string_view view = line;
  std::string key(ParseKey(view.substr(0, cut)));
  Result<std::string> value = ParseValue(view.substr(cut + 1), definitions);
  if (!value) return Fail(fmt::format("{}: line {} {}", kFileName, number, value.error()));
  definitions[std::move(key)] = std::move(*value);
  return Ok();
}

// Names present are noted once, before anything is set, so that the file
// never overrides a variable the job was started with, even an empty one.
void ApplyDefinitions(const Definitions& definitions) {
  std::set<std::string, std::less<>> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    present.emplace(text.substr(0, text.find('=')));
  }
  for (const auto& [key, value] : definitions) {
    if (present.contains(key)) continue;
    if (key.empty() || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      continue;
    }
    setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace

Status ParseEnv(std::string_view content, std::map<std::string, std::string>& definitions) {
  // Every line is measured before any is parsed, so an over-long line is
  // reported even when an earlier line would not parse.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    const size_t feed = content.find('\n', start);
    const size_t end = feed == std::string_view::npos ? content.size() : feed;
    if (end - start > limits::kMaxEnvLineBytes) {
      return Fail(fmt::format("{}: line {} is longer than {} bytes", kFileName, lines.size() + 1,
                              limits::kMaxEnvLineBytes));
    }
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsIgnoredLine(lines[i])) continue;
    if (Status parsed = ParseLine(lines[i], i + 1, definitions); !parsed.ok()) return parsed;
  }
  return Ok();
}

Status loadEnvFile() {
  // Opened without blocking, so that a FIFO with no writer cannot hold the
  // start-up; then only a regular file is read (a directory fails the read,
  // as it always has), and no more of it than a settings file can hold.
  Result<std::string, file::ReadError> content = file::ReadBounded(
      kFileName, {.limit = limits::kMaxEnvFileBytes, .no_follow = false, .secret = true});
  if (!content) {
    const file::ReadError& error = content.error();
    switch (error.fault) {
      case file::ReadFault::kOpen:
        return Fail(FileError("open", error.error_number));
      case file::ReadFault::kNotRegular:
        return Fail(fmt::format("open {}: not a regular file", kFileName));
      case file::ReadFault::kDirectory:
      case file::ReadFault::kRead:
        return Fail(FileError("read", error.error_number));
      case file::ReadFault::kTooBig:
        return Fail(fmt::format("read {}: larger than {} bytes, the limit", kFileName,
                                limits::kMaxEnvFileBytes));
    }
  }
  if (!content) return Fail(FileError("read", EIO));

  Definitions definitions;
  if (Status parsed = ParseEnv(*content, definitions); !parsed.ok()) return parsed;
  ApplyDefinitions(definitions);
  return Ok();
}

}  // namespace kestrelsync::app
