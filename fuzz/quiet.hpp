// Shared by the fuzz targets: the readers under test log what they refuse,
// which at millions of inputs would drown the fuzzer's own report.
#pragma once

#include "core/log.hpp"

namespace kestrelsync::fuzz {

inline void Quiet() { log::Default().SetLevel(log::Level::kDisable); }

}  // namespace kestrelsync::fuzz
