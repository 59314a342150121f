// Fuzz target: the batch licence-list answer of the management server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/quiet.hpp"
#include "pano/licenses.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static_cast<void>(kestrelsync::pano::DecodeLicenses(input));
  return 0;
}
