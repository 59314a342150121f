#include "core/node_pool.hpp"

#include <cstdint>

namespace kestrelsync {

void* NodePool::Allocate(size_t bytes, size_t alignment) {
  const size_t skip = (alignment - reinterpret_cast<uintptr_t>(free_) % alignment) % alignment;
  if (free_ == nullptr || skip + bytes > left_) {
    // Blocks from new[] are aligned for any fundamental type.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlockSize));
    free_ = blocks_.back().get();
    left_ = kBlockSize;
    return Allocate(bytes, alignment);
  }
  std::byte* at = free_ + skip;
  free_ = at + bytes;
  left_ -= skip + bytes;
  return at;
}

}  // namespace kestrelsync
