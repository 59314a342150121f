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
  // Shared texts have blocks of their own, small ones: they are few, and
  // looked up again for every record, so they are kept close together
  // rather than spread among the records' own texts.
  static constexpr size_t kSharedBlockSize = size_t{4} * 1024;

  // Where the next text goes in the last block of one kind.
  struct Cursor {
    char* free = nullptr;
    size_t left = 0;
  };

  std::vector<std::unique_ptr<char[]>> blocks_;
  Cursor own_;            // for Keep
  Cursor shared_cursor_;  // for texts first kept by Share
  size_t capacity_ = 0;

  // A copy of the non-empty `text` at `cursor`, in a new block of
  // `block_size` when the last one has no room.
  std::string_view Copy(std::string_view text, Cursor& cursor, size_t block_size);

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
