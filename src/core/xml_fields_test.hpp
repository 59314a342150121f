// Shared by the XML reader's tests and its fuzz target: a table of fields
// with every kind of row (a field of the record, a path of fields, a row read
// for its children only, rows that take every element they meet).
#pragma once

#include <cstddef>

#include "core/xml.hpp"

namespace kestrelsync::xml::testing {

enum : size_t { kSerial, kHa, kPeer, kPeerSerial, kList, kItem };

inline constexpr Field kSampleFields[] = {
    {.name = "serial", .parent = Field::kRecord},
    {.name = "ha", .parent = Field::kRecord},
    {.name = "peer", .parent = kHa},
    {.name = "serial", .parent = kPeer},
    {.name = "list", .parent = Field::kRecord, .every = true, .text = false},
    {.name = "item", .parent = kList, .every = true},
};

}  // namespace kestrelsync::xml::testing
