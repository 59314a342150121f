#include "app/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kestrelsync::app {
namespace {

// FNV-1a, 64 bits: a stable name for a folder's path, whatever its length or
// the bytes it holds.
uint64_t PathHash(std::string_view text) {
  uint64_t hash = 14695981039346656037ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string RunLockPath(std::string_view settings_folder, std::string_view runtime_directory,
                        std::string_view xdg_runtime_dir) {
  // systemd joins the folders of several RuntimeDirectory= names with colons.
  std::string_view folder = runtime_directory.substr(0, runtime_directory.find(':'));
  if (folder.empty()) folder = xdg_runtime_dir;
  if (folder.empty()) folder = "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return fmt::format("{}{}kestrelsync-{:016x}.lock", folder, folder == "/" ? "" : "/",
                     PathHash(settings_folder));
}

Result<std::string> TakeRunLock(const std::string& path) {
  // O_NOFOLLOW: in a shared folder such as /tmp, a link planted under the
  // lock's name must not make the job open another file.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail(fmt::format("cannot open the lock '{}': {}", path, std::strerror(errno)));
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      return Fail(fmt::format(
          "another run holds the lock '{}' for this settings folder; this run does nothing", path));
    }
    return Fail(fmt::format("cannot take the lock '{}': {}", path, std::strerror(error)));
  }
  // The descriptor stays open on purpose: the kernel releases the lock when
  // the process ends.
  return path;
}

Result<std::string> TakeSettingsFolderLock() {
  char* folder = getcwd(nullptr, 0);
  if (folder == nullptr) {
    return Fail(
        fmt::format("cannot name the working folder for the run's lock: {}", std::strerror(errno)));
  }
  const std::string settings_folder = folder;
  std::free(folder);
  return TakeRunLock(
      RunLockPath(settings_folder, EnvText("RUNTIME_DIRECTORY"), EnvText("XDG_RUNTIME_DIR")));
}

}  // namespace kestrelsync::app
