// Fuzz target: the device certificate expiry reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/quiet.hpp"
#include "pano/devices.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The result is dropped, refusals included, so what this target can catch is a crash, a hang or
  // a sanitizer report inside the reader.
  static_cast<void>(kestrelsync::pano::ReadCertificateDate(input));
  return 0;
}
