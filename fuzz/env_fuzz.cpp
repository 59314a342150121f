// Fuzz target: the .env file parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <map>
#include <string>

#include "app/envfile.hpp"
#include "fuzz/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A fresh map for each input keeps one run's definitions out of the next, so a failure can be
  // reproduced from its input alone.
  std::map<std::string, std::string> definitions;
  static_cast<void>(kestrelsync::app::ParseEnv(input, definitions));
  return 0;
}
