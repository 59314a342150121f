/*
 * Turns messages into stamped lines and writes them to a descriptor or hands them to a replaceable
 * sink. Logger::Write checks the level, takes the time from LocalNow, formats, then emits under
 * the logger's mutex; ClientLine does likewise with no level check, passing its parts through
 * Shown and emitting under ClientMutex. Both channels share one clock behind a third mutex, which
 * is released before a channel's own is taken. For the journal, WithPriority adds a prefix to each
 * line. A sink runs while its channel's mutex is held, so it must not log to that channel or
 * replace itself.
 */
#include "core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/limits.hpp"

namespace kestrelsync::log {
namespace {

struct LevelName {
  Level level;
  int colour;
  const char* tag;
};

// The numbers are terminal colour codes: 41 is a red background, the 30s are text colours. Keep
// each tag six bytes wide, since Unstamped in log_capture_test.hpp looks for the stamp right
// behind that width. The first row doubles as TagOf's fallback, so the order matters.
constexpr LevelName kTags[] = {
    {Level::kFatal, 41, "[FTAL]"}, {Level::kError, 31, "[ERRO]"}, {Level::kWarn, 35, "[WARN]"},
    {Level::kInfo, 36, "[INFO]"},  {Level::kDebug, 33, "[DBUG]"},
};

// kDisable has no row and gets the fatal tag. Write never comes here with it, because Enabled
// refuses it, but FormatLine makes no such check.
const LevelName& TagOf(Level level) {
  for (const auto& t : kTags) {
    if (t.level == level) return t;
  }
  return kTags[0];
}

std::string FormatLogLine(bool colour, Level level, std::string_view stamp,
                          std::string_view message) {
  const LevelName& tag = TagOf(level);
  std::string line;
  line.reserve(message.size() + 32);
  if (colour) {
    line += fmt::format("\x1b[{}m{}\x1b[0m", tag.colour, tag.tag);
  } else {
    line += tag.tag;
  }
  line += ' ';
  line += stamp;
  line += ' ';
  line += message;
  // A message ending with its own line feed thus shows an empty line after it.
  line += '\n';
  return line;
}

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is good only while the caller holds ClockMutex, as SetClock may replace the
// function at any other time.
Clock& ClockSeam() {
  static Clock clock;  // guarded by ClockMutex()
  return clock;
}

std::tm LocalNow() {
  {
    // The lock covers the call of the clock too, so a clock must neither log nor call SetClock.
    // The block ends before the wall clock is read, which needs no lock: localtime_r fills the
    // local tm, not a shared one.
    std::lock_guard lock(ClockMutex());
    if (const Clock& clock = ClockSeam()) return clock();
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

std::mutex& ClientMutex() {
  static std::mutex mutex;
  return mutex;
}

LineSink& ClientSink() {
  static LineSink sink;  // guarded by ClientMutex()
  return sink;
}

// Whether standard error is the journal, looked at once: systemd sets
// $JOURNAL_STREAM when it starts the process and the descriptor stays.
bool StderrIsJournal() {
  static const bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

// Reads one decimal number of $JOURNAL_STREAM up to `end`; false unless the
// whole span is digits that fit.
template <typename Number>
bool ReadDecimal(const char* begin, const char* end, Number& number) {
  if (begin == end) return false;
  // For an unsigned number from_chars accepts no sign and no leading blank, and reports overflow
  // as an error; the comparison with `end` then refuses trailing text such as "12x".
  auto [stop, error] = std::from_chars(begin, end, number);
  return error == std::errc() && stop == end;
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view text(journal_stream);
  // Splitting at the first colon leaves a second one in the inode part, where ReadDecimal refuses
  // it.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!ReadDecimal(text.data(), text.data() + colon, device) ||
      !ReadDecimal(text.data() + colon + 1, text.data() + text.size(), inode)) {
    return false;
  }
  struct stat info {};
  // The variable alone proves nothing, since a child process inherits it even when its descriptors
  // were redirected. Device and inode must both match, as an inode number is unique only within
  // its device.
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

int SyslogPriority(Level level) {
  switch (level) {
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kDebug:
      return 7;
    // Listed by name instead of under a default, so that a compiler that checks enum switches can
    // point out a new level. kDisable shares info's 6.
    case Level::kInfo:
    case Level::kDisable:
      break;
  }
  return 6;
}

std::string WithPriority(int priority, std::string_view text) {
  const std::string prefix = fmt::format("<{}>", priority);
  std::string out;
  out.reserve(text.size() + 2 * prefix.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Each piece keeps its line feed, and the loop ends once nothing is left, so no prefix dangles
    // after the last line: priority 3 turns "a\n\n" into "<3>a\n<3>\n", and empty text stays
    // empty.
    const size_t take = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text.substr(0, take));
    text.remove_prefix(take);
  }
  return out;
}

Level LevelFromName(std::string_view name) {
  struct Alias {
    const char* name;
    Level level;
  };
  static constexpr Alias kAliases[] = {
      {"disable", Level::kDisable}, {"disabled", Level::kDisable}, {"fatal", Level::kFatal},
      {"error", Level::kError},     {"warn", Level::kWarn},        {"warning", Level::kWarn},
      {"info", Level::kInfo},       {"debug", Level::kDebug},
  };
  for (const auto& alias : kAliases) {
    // Without the size test "inf" would match "info", because only name.size() bytes are compared.
    // That bound also lets `name` come without a terminating null.
    if (name.size() == std::string_view(alias.name).size() &&
        strncasecmp(name.data(), alias.name, name.size()) == 0) {
      return alias.level;
    }
  }
  return Level::kDisable;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the rest goes out on the next round. An interrupted
    // call is repeated, while any other error drops what remains of the line.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(int fd)
    : Logger(fd, ::isatty(fd) == 1, IsJournalStream(fd, std::getenv("JOURNAL_STREAM"))) {}

Logger::Logger(int fd, bool colour, bool journal) : fd_(fd), colour_(colour), journal_(journal) {}

void Logger::SetLevel(Level level) { level_ = level; }

bool Logger::Enabled(Level level) const {
  // Smaller numbers are more severe: at kWarn (3), fatal (1) passes and info (4) does not. The
  // first test is needed because kDisable is 0 and would pass at every level; a logger set to
  // kDisable admits nothing, as real levels start at 1.
  return level != Level::kDisable && static_cast<int>(level) <= static_cast<int>(level_);
}

std::string Logger::FormatLine(Level level, std::string_view stamp,
                               std::string_view message) const {
  std::string line = FormatLogLine(colour_, level, stamp, message);
  // The prefix is added last so that it stands before the tag and its colour codes, at the very
  // start of the line.
  if (journal_) return WithPriority(SyslogPriority(level), line);
  return line;
}

void Logger::Write(Level level, std::string_view message) {
  // Checked first, so a refused message costs neither a clock call nor any formatting.
  if (!Enabled(level)) return;
  std::tm tm = LocalNow();
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 11 print as 2024/12.
  std::string stamp = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min);
  std::lock_guard lock(mutex_);
  if (sink_) {
    // Lines kept in memory are no terminal's: plain tags.
    sink_(FormatLogLine(false, level, stamp, message));
    return;
  }
  WriteAll(fd_, FormatLine(level, stamp, message));
}

void Logger::SetSink(LineSink sink) {
  // Write calls the sink under this same mutex, so once SetSink returns the old sink is no longer
  // running and what it refers to may be destroyed. CapturedLog's destructor relies on that.
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

Logger& Default() {
  // Terminal and journal are examined at the first call, so $JOURNAL_STREAM must be set before
  // anything is logged.
  static Logger logger(STDOUT_FILENO);
  return logger;
}

// An unknown name maps to kDisable and so silences the process log altogether.
void SetLevel(std::string_view name) { Default().SetLevel(LevelFromName(name)); }
void Debug(std::string_view message) { Default().Write(Level::kDebug, message); }
void Info(std::string_view message) { Default().Write(Level::kInfo, message); }
void Warn(std::string_view message) { Default().Write(Level::kWarn, message); }
void Error(std::string_view message) { Default().Write(Level::kError, message); }

void Fatal(std::string_view message) { Default().Write(Level::kFatal, message); }

std::string Shown(std::string_view value) {
  std::string_view kept = value;
  // value[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
  // cut would split a character, so it moves back: with a limit of 4096 and a two-byte character
  // at 4095, it ends at 4095.
  if (kept.size() > limits::kMaxLoggedValueBytes) {
    kept = kept.substr(0, limits::kMaxLoggedValueBytes);
    // Back to the start of a UTF-8 sequence, so the cut splits no character.
    size_t cut = kept.size();
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    kept = kept.substr(0, cut);
  }
  std::string shown;
  shown.reserve(kept.size() + 64);
  // Start of the run not yet copied. Runs are appended whole when a control character interrupts
  // them, and the last one after the loop.
  size_t plain = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto byte = static_cast<unsigned char>(kept[i]);
    // Bytes from 0x80 up pass, which keeps UTF-8 text readable. A backslash passes too, so the
    // result is meant for reading and cannot be turned back into the value.
    if (byte >= 0x20 && byte != 0x7f) continue;
    shown.append(kept.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      default:
        shown += fmt::format("\\x{:02x}", byte);
    }
  }
  shown.append(kept.substr(plain));
  if (kept.size() < value.size()) {
    shown += fmt::format(" ... (cut: {} bytes in all)", value.size());
  }
  return shown;
}

std::string FormatClientParts(std::string_view tag, std::initializer_list<std::string_view> parts) {
  // The tag goes in unescaped; only the parts pass through Shown.
  std::string line(tag);
  for (std::string_view part : parts) {
    line += ' ';
    line += Shown(part);
  }
  line += '\n';
  return line;
}

void ClientLine(std::string_view tag, std::initializer_list<std::string_view> parts) {
  std::tm tm = LocalNow();
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += FormatClientParts(tag, parts);
  std::lock_guard lock(ClientMutex());
  if (const LineSink& sink = ClientSink()) {
    sink(line);
    return;
  }
  // Asked only when no sink is set, so captured lines carry no priority prefix.
  if (StderrIsJournal()) {
    WriteAll(STDERR_FILENO, WithPriority(kClientLinePriority, line));
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

void SetClientSink(LineSink sink) {
  std::lock_guard lock(ClientMutex());
  ClientSink() = std::move(sink);
}

void SetClock(Clock clock) {
  std::lock_guard lock(ClockMutex());
  ClockSeam() = std::move(clock);
}

}  // namespace kestrelsync::log
