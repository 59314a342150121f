// The job's two output channels: the leveled log on standard output and the
// CRM client's plain lines on standard error.
#pragma once

#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrelsync::log {

enum class Level { kDisable = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };

/// Maps a LOG_LEVEL text to a level: the names disable/disabled, fatal, error,
/// warn/warning, info and debug, in any case, as a whole text. Anything else
/// (surrounding blanks included) gives kDisable.
Level LevelFromName(std::string_view name);

/// Receives each finished line, line feed included, in place of a
/// descriptor: the seam through which a test reads the exact bytes.
using LineSink = std::function<void(std::string_view line)>;

/// True when `fd` is the stream systemd connected to the journal: the
/// `$JOURNAL_STREAM` text `journal_stream` ("DEVICE:INODE", both decimal)
/// names the device and inode of what `fd` is open on. False for a null or
/// malformed text and for a descriptor that cannot be examined.
bool IsJournalStream(int fd, const char* journal_stream);

/// The syslog priority the journal files a line of this level under: fatal 2
/// (crit), error 3, warn 4, info 6, debug 7.
int SyslogPriority(Level level);

/// `text` with "<P>" (P the priority) before each of its lines, the empty line
/// after a final line feed included: how the journal learns a line's priority
/// (it strips the prefix).
std::string WithPriority(int priority, std::string_view text);

/// The priority of the client lines in the journal: notice (5). They tell
/// what one request of the client did; a failure they lead to is the job's
/// own error line.
inline constexpr int kClientLinePriority = 5;

/// Writes leveled lines "TAG YYYY/MM/DD HH:MM message\n" to one descriptor,
/// one write per line under a lock. The tag is coloured only when the lines go
/// to the descriptor and it was a terminal when the logger was made. When the
/// descriptor is the journal (IsJournalStream with `$JOURNAL_STREAM` when the
/// logger was made), each line starts with its syslog priority, "<3>" say;
/// everywhere else the bytes are the same without it.
class Logger {
 public:
  explicit Logger(int fd);
  Logger(int fd, bool colour, bool journal = false);

  void SetLevel(Level level);
  Level level() const { return level_; }
  bool Enabled(Level level) const;

  /// Writes the message when the level admits it. A message that ends with a
  /// line feed is followed by an empty line.
  void Write(Level level, std::string_view message);

  /// The exact bytes Write would emit at the given time stamp (tests).
  std::string FormatLine(Level level, std::string_view stamp, std::string_view message) const;

  /// Sends the lines to `sink` instead of the descriptor, with plain tags; an
  /// empty sink sends them to the descriptor again.
  void SetSink(LineSink sink);

 private:
  int fd_;
  bool colour_;
  bool journal_;
  Level level_ = Level::kInfo;
  std::mutex mutex_;
  LineSink sink_;  // guarded by mutex_
};

/// The process-wide logger on standard output, created on first use.
Logger& Default();

void SetLevel(std::string_view name);
void Debug(std::string_view message);
void Info(std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);
/// Writes the line of a failure that ends the run, when the level admits it.
/// The logger never ends the process: the driver does, once it has told the
/// failure everywhere the settings ask (src/app/job.cpp).
void Fatal(std::string_view message);

/// One line of a client channel on standard error:
/// "YYYY/MM/DD HH:MM:SS [tag] part part ...\n", each part as Shown gives it,
/// after "<5>" (kClientLinePriority) when standard error is the journal.
/// Not governed by LOG_LEVEL.
void ClientLine(std::string_view tag, std::initializer_list<std::string_view> parts);

/// The text ClientLine writes after the time stamp (tests).
std::string FormatClientParts(std::string_view tag, std::initializer_list<std::string_view> parts);

/// An outside value (a serial, a host name, an answer body, an error text
/// quoting one) as a log line may show it: each control character written as
/// an escape ("\\n", "\\r", "\\t", "\\xNN"), so that no value can end a line and
/// forge the next one, and a value longer than limits::kMaxLoggedValueBytes
/// cut there (at a character's start) with a note of its full size.
std::string Shown(std::string_view value);

/// Sends the client lines to `sink` instead of standard error; an empty sink
/// sends them to standard error again.
void SetClientSink(LineSink sink);

/// The local time the stamps of the log and of the client lines show, read
/// once per line: the wall clock in the local zone unless a test sets its own
/// (an empty clock puts the wall clock back).
using Clock = std::function<std::tm()>;
void SetClock(Clock clock);

/// Writes one buffer to a descriptor in as few writes as it takes.
void WriteAll(int fd, std::string_view bytes);

}  // namespace kestrelsync::log
