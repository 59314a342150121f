// BlockPool: many small pieces of memory in a few large blocks, freed
// together; PoolAllocator and PooledMap: a table whose entries come from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrelsync {

/// Hands out memory from blocks it never moves, and frees it only when it is
/// destroyed. What is given back before is not used again: it suits what is
/// filled once and then read. A request of more than a quarter of a block
/// gets a block of its own, and the current block goes on.
class BlockPool {
 public:
  static constexpr size_t kDefaultBlockSize = size_t{64} * 1024;
  /// PoolAllocator leaves larger requests to the heap: they are a table's
  /// bucket arrays, which it replaces as it grows.
  static constexpr size_t kLargest = 1024;

  explicit BlockPool(size_t block_size = kDefaultBlockSize) : block_size_(block_size) {}
  /// The moved-from pool is left empty.
  BlockPool(BlockPool&& other) noexcept { *this = std::move(other); }
  BlockPool& operator=(BlockPool&& other) noexcept;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() = default;

  /// `bytes` (more than 0) at `alignment`, which is at most that of new[]
  /// (__STDCPP_DEFAULT_NEW_ALIGNMENT__).
  void* Allocate(size_t bytes, size_t alignment);

  /// The bytes the pool holds in its blocks.
  size_t capacity() const { return capacity_; }

 private:
  size_t block_size_ = kDefaultBlockSize;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* free_ = nullptr;  // the unused end of the current block
  size_t left_ = 0;
  size_t capacity_ = 0;

  std::byte* NewBlock(size_t size);
};

/// An allocator drawing from one BlockPool that its copies share (and keep
/// alive): a container's nodes come from the pool and go with it. The pool
/// travels with the container on moves and swaps. Requests larger than
/// BlockPool::kLargest, or for a type aligned beyond new[]'s alignment, go to
/// the heap as usual.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  PoolAllocator() : pool_(std::make_shared<BlockPool>()) {}
  // A copy shares the pool; there is no move, so that a container moved
  // from still has a pool to draw from.
  PoolAllocator(const PoolAllocator&) noexcept = default;
  PoolAllocator& operator=(const PoolAllocator&) noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept  // NOLINT: rebinding converts implicitly
      : pool_(other.pool_) {}
  ~PoolAllocator() = default;

  T* allocate(size_t count) {
    if (count > SIZE_MAX / kItemSize) throw std::bad_array_new_length();
    const size_t bytes = count * kItemSize;
    if (!Pooled(bytes))
      return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
    return static_cast<T*>(pool_->Allocate(bytes, alignof(T)));
  }

  void deallocate(T* at, size_t count) noexcept {
    const size_t bytes = count * kItemSize;
    if (!Pooled(bytes)) ::operator delete (at, std::align_val_t{alignof(T)});
  }

  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool_;
  }

 private:
  template <typename U>
  friend class PoolAllocator;

  // The size of one T, which is a pointer for a table's buckets.
  static constexpr size_t kItemSize = sizeof(T);  // NOLINT(bugprone-sizeof-expression)

  static constexpr bool Pooled(size_t bytes) {
    return bytes <= BlockPool::kLargest && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }

  std::shared_ptr<BlockPool> pool_;
};

/// An unordered_map whose entries come from its own BlockPool.
template <typename Key, typename Value>
using PooledMap = std::unordered_map<Key, Value, std::hash<Key>, std::equal_to<Key>,
                                     PoolAllocator<std::pair<const Key, Value>>>;

}  // namespace kestrelsync
