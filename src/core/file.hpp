// Files the job reads whole (settings, secrets, keys, its own metrics): one
// owner of a descriptor, and one bounded reader that never blocks on a FIFO
// and reads regular files only.
#pragma once

#include <string>

#include "core/result.hpp"

namespace kestrelsync::file {

/// Owns a descriptor: closed when it goes, on every road out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int Release();

 private:
  int fd_ = -1;
};

/// Why a file could not be read whole.
enum class ReadFault {
  kOpen,        // the open failed: error_number says why (ENOENT: it does not exist)
  kDirectory,   // a folder
  kNotRegular,  // a FIFO, a device, a socket
  kRead,        // a read failed: error_number says why
  kTooBig,      // more bytes than the limit
};

struct ReadError {
  ReadFault fault = ReadFault::kOpen;
  int error_number = 0;
  /// The cause in the C library's words, without the path ("no such file or
  /// directory", "not a regular file", "larger than N bytes").
  std::string text;
};

struct ReadOptions {
  /// The most bytes read; a longer file is refused.
  size_t limit = 0;
  /// A symbolic link as the last part of the path is refused (ELOOP).
  bool no_follow = false;
  /// What was read is overwritten before it is dropped (keys, secrets).
  bool secret = false;
};

/// The whole content of a regular file, opened without blocking (a FIFO with
/// no writer cannot hold the caller) and read up to the limit.
Result<std::string, ReadError> ReadBounded(const std::string& path, const ReadOptions& options);

/// The C library's text of an error number, starting in lower case as the
/// usual command-line tools write it ("no such file or directory").
std::string ErrorText(int error_number);

/// Overwrites a string's bytes (a secret held no longer).
void Cleanse(std::string& text);

}  // namespace kestrelsync::file
