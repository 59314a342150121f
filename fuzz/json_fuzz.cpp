// Fuzz target: the JSON reader held to nlohmann's parser. Whatever the text,
// Parse gives the tree the parser gives, or fails where it fails; text read
// as plain is text the parser reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "fuzz/quiet.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelsync::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = kestrelsync::json;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const kestrelsync::Result<nlohmann::json> parsed = json::Parse(input);
  nlohmann::json want = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  const bool parser_reads = !want.is_discarded() && json::CheckDepth(input).ok();
  if (parsed.ok() != parser_reads) std::abort();
  if (parsed.ok() && parsed->dump() != want.dump()) std::abort();
  if (json::IsPlain(input) && !parser_reads) std::abort();
  return 0;
}
