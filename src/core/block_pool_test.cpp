#include "core/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrelsync {
namespace {

using Table = PooledMap<int, std::string>;

// Fills `table` with `count` entries from `first`, and notes where each value lives.
std::vector<const std::string*> Fill(Table& table, int first, int count) {
  std::vector<const std::string*> at;
  for (int i = first; i < first + count; ++i) {
    at.push_back(&table.emplace(i, "fw-" + std::to_string(i)).first->second);
  }
  return at;
}

void ExpectHolds(const Table& table, int first, const std::vector<const std::string*>& at) {
  ASSERT_EQ(at.size(), table.size());
  for (size_t i = 0; i < at.size(); ++i) {
    const int key = first + static_cast<int>(i);
    ASSERT_EQ(at[i], &table.at(key)) << key;
    ASSERT_EQ("fw-" + std::to_string(key), *at[i]);
  }
}

TEST(PooledMap, EntriesStayWhereTheyAreThroughMovesAndSwaps) {
  // Enough entries for many of the pool's blocks, and bucket arrays larger
  // than it pools.
  Table first;
  const std::vector<const std::string*> first_at = Fill(first, 0, 20000);

  Table moved(std::move(first));
  ExpectHolds(moved, 0, first_at);
  // A table moved from draws from a pool still, and can be filled again.
  first.clear();  // NOLINT(bugprone-use-after-move): a moved-from table is valid
  ExpectHolds(first, 5, Fill(first, 5, 100));

  Table other;
  const std::vector<const std::string*> other_at = Fill(other, 100000, 300);
  moved.swap(other);
  ExpectHolds(moved, 100000, other_at);
  ExpectHolds(other, 0, first_at);

  // Assignment takes the other table's pool with its entries; this table's
  // own pool goes once nothing holds it.
  moved = std::move(other);
  ExpectHolds(moved, 0, first_at);
}

TEST(BlockPool, AllocationsAreAlignedAndDoNotOverlap) {
  BlockPool pool;
  std::vector<std::pair<std::byte*, size_t>> given;
  for (size_t i = 0; i < 3000; ++i) {
    // Now and then one larger than a block.
    const size_t bytes = i % 1000 == 999 ? 100000 : 1 + (i * 37) % BlockPool::kLargest;
    const size_t alignment = size_t{1} << (i % 5);  // 1 to 16
    auto* at = static_cast<std::byte*>(pool.Allocate(bytes, alignment));
    ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(at) % alignment);
    std::fill(at, at + bytes, std::byte{static_cast<unsigned char>(i)});
    given.emplace_back(at, bytes);
  }
  for (size_t i = 0; i < given.size(); ++i) {
    const auto [at, bytes] = given[i];
    for (size_t j = 0; j < bytes; ++j) ASSERT_EQ(std::byte{static_cast<unsigned char>(i)}, at[j]);
  }
}

}  // namespace
}  // namespace kestrelsync
