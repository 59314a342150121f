// TextStore: the texts of many small records, kept in a few large blocks
// (a BlockPool) instead of one heap string each.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block_pool.hpp"

namespace kestrelsync {

/// Keeps copies of texts for as long as it lives, in blocks it never moves:
/// a view it hands out stays valid while the store lives, through moves of
/// the store too. Not copyable (its views would point into the original).
class TextStore {
 public:
  TextStore() = default;
  /// The moved-from store is left empty.
  TextStore(TextStore&& other) noexcept { *this = std::move(other); }
  TextStore& operator=(TextStore&& other) noexcept;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;
  ~TextStore() = default;

  /// A copy of `text`, kept in the store.
  std::string_view Keep(std::string_view text);

  /// The same, kept once for texts that many records share (a model, a
  /// licence's name): a text kept this way before is handed out again.
  std::string_view Share(std::string_view text);

  /// The bytes the store holds in its blocks (its own bookkeeping aside).
  size_t capacity() const { return own_.capacity() + shared_blocks_.capacity(); }

 private:
  // Shared texts have blocks of their own, small ones: they are few, and
  // looked up again for every record, so they are kept close together
  // rather than spread among the records' own texts.
  static constexpr size_t kSharedBlockSize = size_t{4} * 1024;

  BlockPool own_;                              // for Keep
  BlockPool shared_blocks_{kSharedBlockSize};  // for texts first kept by Share

  // A copy of the non-empty `text` in `blocks`.
  static std::string_view Copy(std::string_view text, BlockPool& blocks);

  // The texts kept by Share, by hash: open addressing in a power of two kept
  // at most half full, an empty view for a free slot (an empty text is never
  // kept).
  std::vector<std::string_view> shared_;
  size_t shared_count_ = 0;

  // The slot holding `text`, or the free slot where it belongs.
  std::string_view& SharedSlot(std::string_view text);
  void GrowShared();
};

}  // namespace kestrelsync
