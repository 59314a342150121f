// One run at a time per settings folder: an exclusive lock on a file named
// after the folder, held for the life of the process and released by the
// kernel when it ends, however it ends (no stale lock to clean up).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::app {

/// The lock file of a settings folder (the working folder, where ".env" is
/// read): "kestrelsync-<16 hex digits of the folder's path>.lock" in the
/// systemd runtime folder of the service (`runtime_directory`, the first of
/// its colon-separated folders), else in the user's runtime folder
/// (`xdg_runtime_dir`), else in /tmp. An empty argument counts as unset.
std::string RunLockPath(std::string_view settings_folder, std::string_view runtime_directory,
                        std::string_view xdg_runtime_dir);

/// Takes the lock at `path` without waiting, keeping its descriptor open
/// (closed on exec) until the process ends. Returns the path on success; the
/// error text, naming the lock, when another process holds it ("another run
/// holds the lock '...'") or it cannot be opened or taken.
Result<std::string> TakeRunLock(const std::string& path);

/// The lock of this process's settings folder, taken: RunLockPath of the
/// working folder, $RUNTIME_DIRECTORY and $XDG_RUNTIME_DIR, then TakeRunLock.
/// Returns the path, or the error text.
Result<std::string> TakeSettingsFolderLock();

}  // namespace kestrelsync::app
