// Test support: the messages of the log lines written while running a call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/log_capture_test.hpp"

namespace kestrelsync::pano::testing {

/// Runs `call` with the log captured and returns each line written, with its
/// time stamp cut off: "[ERRO] message" (a line that carries no stamp, as the
/// rest of a message written on several lines, as it is).
template <typename Call>
std::vector<std::string> LoggedLines(Call&& call) {
  std::string out;
  {
    const kestrelsync::testing::CapturedLog log;
    call();
    out = log.out();
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const std::optional<std::string> unstamped = kestrelsync::testing::Unstamped(line);
    lines.push_back(unstamped ? *unstamped : line);
    start = end + 1;
  }
  return lines;
}

}  // namespace kestrelsync::pano::testing
