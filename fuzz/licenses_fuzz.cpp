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
  auto table = kestrelsync::pano::DecodeLicenses(input);
  if (!table.ok()) return 0;
  size_t sum = 0;
  for (const auto& [serial, info] : *table) {
    sum += kestrelsync::fuzz::ReadAll(serial, info.Serial, info.DeviceName);
    // The texts of each licence are read besides those of its device; a device without details
    // adds nothing here.
    for (const kestrelsync::pano::LicenseDetail& d : info.Details) {
      sum += kestrelsync::fuzz::ReadAll(d.Name, d.Type, d.Description);
    }
  }
  // Storing the sum in a volatile keeps the optimizer from removing the reads that produced it.
  static volatile size_t kept;
  kept = sum;
  return 0;
}
