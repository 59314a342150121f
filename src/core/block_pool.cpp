/*
 * Carves small requests in turn from the current block, while blocks_ owns every block until the
 * pool is destroyed or assigned over.
 */
#include "core/block_pool.hpp"

#include <cstdint>

namespace kestrelsync {

BlockPool& BlockPool::operator=(BlockPool&& other) noexcept {
  block_size_ = other.block_size_;
  // Frees this pool's former blocks, so pointers into them die here.
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  free_ = std::exchange(other.free_, nullptr);
  left_ = std::exchange(other.left_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

std::byte* BlockPool::NewBlock(size_t size) {
  // new[] aligns a block for any fundamental type.
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
  capacity_ += size;
  return blocks_.back().get();
}

void* BlockPool::Allocate(size_t bytes, size_t alignment) {
  if (bytes > block_size_ / 4) return NewBlock(bytes);
  // Address 13 at alignment 8 skips 3; the outer modulo turns 8 into 0 when already aligned.
  size_t skip = (alignment - reinterpret_cast<uintptr_t>(free_) % alignment) % alignment;
  if (free_ == nullptr || skip + bytes > left_) {
    // The old block's tail is abandoned, less than the padding plus a quarter block.
    free_ = NewBlock(block_size_);
    left_ = block_size_;
    skip = 0;
  }
  std::byte* at = free_ + skip;
  free_ = at + bytes;
  left_ -= skip + bytes;
  return at;
}

}  // namespace kestrelsync
