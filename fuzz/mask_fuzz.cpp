// Fuzz target: the masking of secrets in the bodies the job logs (the session
// id of a refused login, the tokens of a refused token request) and the form
// every outside value takes in a log line. None may recurse on its input or
// take more than linear time, and a masked body never grows the secret back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/oauth_token.hpp"
#include "crm/session.hpp"
#include "fuzz/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string masked = kestrelsync::crm::MaskSessionIds(input);
  // Masking is idempotent: what is masked once has nothing left to mask.
  if (kestrelsync::crm::MaskSessionIds(masked) != masked) std::abort();
  const std::string token_masked = kestrelsync::oauth::MaskTokenAnswer(input, "s3cr3t");
  if (token_masked.find("s3cr3t") != std::string::npos) std::abort();
  const std::string shown = kestrelsync::log::Shown(input);
  for (char c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
