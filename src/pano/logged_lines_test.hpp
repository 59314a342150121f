// Test support: the messages of the log lines written while running a call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelsync::pano::testing {

/// Runs `call` with standard output captured and returns each line written,
/// with its time stamp cut off: "[ERRO] message".
template <typename Call>
std::vector<std::string> LoggedLines(Call&& call) {
  ::testing::internal::CaptureStdout();
  call();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // "[ERRO] 2024/12/31 23:59 message": the tag, then the message.
    if (line.size() >= 24 && line[0] == '[') line = line.substr(0, 7) + line.substr(24);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace kestrelsync::pano::testing
