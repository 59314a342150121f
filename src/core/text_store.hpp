// TextStore: the texts of many small records, kept in a few large blocks
// instead of one heap string each.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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
  size_t capacity() const { return capacity_; }

 private:
  static constexpr size_t kBlockSize = size_t{64} * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last ordinary block
  size_t left_ = 0;
  size_t capacity_ = 0;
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
