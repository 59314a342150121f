#include "core/node_pool.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrelsync {

void* NodePool::Allocate(size_t bytes, size_t alignment) {
  size_t skip = 0;
  if (free_ != nullptr) {
    skip = (alignment - reinterpret_cast<uintptr_t>(free_) % alignment) % alignment;
  }
  if (free_ == nullptr || skip + bytes > left_) {
    // The rest of the last block is left; new[] aligns a block for any
    // fundamental type.
    const size_t size = std::max(bytes, kBlockSize);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
    skip = 0;
  }
  std::byte* at = free_ + skip;
  free_ = at + bytes;
  left_ -= skip + bytes;
  return at;
}

}  // namespace kestrelsync
