// Fuzz target: the CRM error answers (JSON error list, SOAP fault, anything else).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crm/error.hpp"
#include "fuzz/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kestrelsync::crm::ParseCrmError(400, input);
  return 0;
}
