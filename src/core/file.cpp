/*
 * Reads a regular file into a string under a byte limit, holding its descriptor in an owner that
 * closes it on return. ReadBounded opens the path, checks the type of what it opened, then gathers
 * the content through a stack buffer. Failures come back as a ReadError, with system errors worded
 * by ErrorText.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestrelsync::file {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  // Leaves nothing for the destructor to close; a second close could hit an unrelated file that
  // has since been given the same number.
  fd_ = -1;
  return fd;
}

std::string ErrorText(int error_number) {
  std::string text = std::generic_category().message(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

namespace {

// Through a volatile pointer, so that the stores are not left out.
void CleanseBytes(char* data, size_t size) {
  volatile char* bytes = data;
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Wipes the read buffer of a secret on every road out.
class BufferWipe {
 public:
  BufferWipe(char* data, size_t size, bool secret) : data_(data), size_(size), secret_(secret) {}
  ~BufferWipe() {
    if (secret_) CleanseBytes(data_, size_);
  }
  BufferWipe(const BufferWipe&) = delete;
  BufferWipe& operator=(const BufferWipe&) = delete;

 private:
  char* data_;
  size_t size_;
  bool secret_;
};

}  // namespace

void Cleanse(std::string& text) { CleanseBytes(text.data(), text.size()); }

Result<std::string, ReadError> ReadBounded(const std::string& path, const ReadOptions& options) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.no_follow ? O_NOFOLLOW : 0);
  const UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    return Fail(
        ReadError{.fault = ReadFault::kOpen, .error_number = error, .text = ErrorText(error)});
  }
  struct stat info {};
  // Asks the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return Fail(
        ReadError{.fault = ReadFault::kOpen, .error_number = error, .text = ErrorText(error)});
  }
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(info.st_mode)) {
    return Fail(ReadError{
        .fault = ReadFault::kDirectory, .error_number = EISDIR, .text = ErrorText(EISDIR)});
  }
  if (!S_ISREG(info.st_mode)) {
    return Fail(ReadError{
        .fault = ReadFault::kNotRegular, .error_number = 0, .text = "not a regular file"});
  }
  std::string content;
  char buffer[16384];
  // Declared after the buffer, so it is destroyed while the buffer still exists.
  const BufferWipe wipe(buffer, sizeof buffer, options.secret);
  auto failed = [&](ReadError error) {
    // On success the string goes to the caller unwiped, who then has to Cleanse it.
    if (options.secret) Cleanse(content);
    return Fail(std::move(error));
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      return failed(
          ReadError{.fault = ReadFault::kRead, .error_number = error, .text = ErrorText(error)});
    }
    if (n == 0) break;
    // Compares with the room left, which avoids an overflowing sum. With a limit of 20000, a first
    // read of 16384 leaves 3616: another 3616 bytes pass, 3617 fail. A limit of 0 admits only an
    // empty file.
    if (static_cast<size_t>(n) > options.limit - std::min(options.limit, content.size())) {
      return failed(ReadError{.fault = ReadFault::kTooBig,
                              .error_number = 0,
                              .text = fmt::format("larger than {} bytes", options.limit)});
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace kestrelsync::file
