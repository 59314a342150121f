// Fuzz target: the CRM's answer to a collection request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crm/collection.hpp"
#include "fuzz/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static_cast<void>(kestrelsync::crm::DecodeCollectionAnswer(input));
  return 0;
}
