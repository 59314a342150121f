// One run at a time per settings folder: an exclusive advisory lock on the
// folder itself (where ".env" is read), held for the life of the run and
// released by the kernel when the process ends, however it ends. Every run of
// the folder finds the same lock, whoever starts it and however it names the
// folder (a symbolic link, a bind mount): no lock file, nothing in a shared
// folder, and only who can read the folder can hold it.
#pragma once

#include <string>

#include "core/file.hpp"
#include "core/result.hpp"

namespace kestrelsync::app {

/// Takes the lock of `folder` without waiting. Returns the open folder, which
/// holds the lock as long as it is open; or the error text, naming the folder
/// as `shown`, when another process holds the lock ("another run holds the
/// lock of the settings folder '...'") or the folder cannot be opened.
Result<file::UniqueFd> TakeFolderLock(const std::string& folder, const std::string& shown);

/// The lock of this process's settings folder (the working folder), taken.
Result<file::UniqueFd> TakeSettingsFolderLock();

}  // namespace kestrelsync::app
