/*
 * Locks a folder by opening it and taking a non-blocking exclusive flock on the descriptor, which
 * the caller must keep open for as long as it needs the lock.
 */
#include "app/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace kestrelsync::app {

Result<file::UniqueFd> TakeFolderLock(const std::string& folder, const std::string& shown) {
  // Read-only: whoever may read the settings may run the job on them.
  file::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return Fail(fmt::format("cannot open the settings folder '{}' to lock it: {}", shown,
                            file::ErrorText(errno)));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal can interrupt the call without deciding anything, so it is tried again.
    if (errno == EINTR) continue;
    // Saved at once, since later calls may change errno.
    const int error = errno;
    if (error == EWOULDBLOCK) {
      return Fail(fmt::format(
          "another run holds the lock of the settings folder '{}'; this run does nothing", shown));
    }
    return Fail(
        fmt::format("cannot lock the settings folder '{}': {}", shown, file::ErrorText(error)));
  }
  return fd;
}

Result<file::UniqueFd> TakeSettingsFolderLock() {
  std::string shown = ".";
  // With a null buffer getcwd allocates the text, hence the free. If it fails, the message shows
  // "." and the lock is still tried.
  if (char* folder = ::getcwd(nullptr, 0); folder != nullptr) {
    shown = folder;
    std::free(folder);
  }
  return TakeFolderLock(".", shown);
}

}  // namespace kestrelsync::app
