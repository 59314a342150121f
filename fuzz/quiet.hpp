// Shared by the fuzz targets: the readers under test log what they refuse,
// which at millions of inputs would drown the fuzzer's own report; and a
// reading of every byte of the texts a decoded table holds, so that a text
// that outlived its storage is caught by the sanitizer.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/log.hpp"

namespace kestrelsync::fuzz {

inline void Quiet() { log::Default().SetLevel(log::Level::kDisable); }

/// Reads every byte of the texts; returns their sum, for the caller to keep.
template <typename... Texts>
size_t ReadAll(const Texts&... texts) {
  size_t sum = 0;
  for (std::string_view text : {std::string_view(texts)...}) {
    for (char c : text) sum += static_cast<unsigned char>(c);
  }
  return sum;
}

}  // namespace kestrelsync::fuzz
