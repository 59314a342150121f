/*
 * Checks two operator settings before they are used, the metrics file's path and the instance's
 * name, and gives the reason when one cannot serve.
 */
#include "app/operations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrelsync::app {

Status CheckMetricsPath(std::string_view path) {
  if (!path.starts_with('/')) return Fail("not an absolute path");
  const size_t slash = path.rfind('/');
  if (slash + 1 == path.size()) return Fail("names a folder, not a file");
  // For a file right under the root, such as "/a.prom", the part before the slash is empty, so the
  // root is named outright.
  const std::string folder(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return Fail(fmt::format("its folder: {}", std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return Fail("its folder is not a folder");
  // A file that does not exist yet passes, as the first run creates it.
  if (::stat(std::string(path).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return Fail("not a regular file");
  }
  return Ok();
}

Result<std::string> ParseInstanceName(std::string_view text) {
  bool fits = !text.empty() && text.size() <= kMaxInstanceNameBytes;
  for (char c : text) {
    fits = fits && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_');
  }
  if (!fits) {
    return Fail(
        fmt::format("invalid {} '{}': expected a name of 1 to {} letters, digits, '.', '-' and '_'",
                    kInstanceSetting, text, kMaxInstanceNameBytes));
  }
  return std::string(text);
}

}  // namespace kestrelsync::app
