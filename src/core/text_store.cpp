/*
 * Copies texts into pool blocks and hands out views of them. Keep copies each time, while Share
 * first looks in a hash table of views and copies only a text it has not met.
 */
#include "core/text_store.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrelsync {

namespace {

// A hash of a short text, eight bytes at a time: the texts shared are a few
// dozen bytes at most, and most are found again, so the hash is most of
// what a lookup costs.
size_t HashOf(std::string_view text) {
  // The length goes in first because the tail is padded with zeros: texts differing only in
  // trailing zero bytes would otherwise start alike.
  uint64_t hash = 0x9E3779B97F4A7C15ULL ^ text.size();
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    hash = (hash ^ word) * 0xBF58476D1CE4E5B9ULL;
    hash ^= hash >> 31;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, text.data() + at, text.size() - at);
  hash = (hash ^ tail) * 0x94D049BB133111EBULL;
  return static_cast<size_t>(hash ^ (hash >> 29));
}

}  // namespace

TextStore& TextStore::operator=(TextStore&& other) noexcept {
  own_ = std::move(other.own_);
  // The table's views point into these blocks, so both must move together.
  shared_blocks_ = std::move(other.shared_blocks_);
  shared_ = std::move(other.shared_);
  other.shared_.clear();
  shared_count_ = std::exchange(other.shared_count_, 0);
  return *this;
}

std::string_view TextStore::Keep(std::string_view text) {
  if (text.empty()) return {};
  return Copy(text, own_);
}

std::string_view TextStore::Copy(std::string_view text, BlockPool& blocks) {
  auto* kept = static_cast<char*>(blocks.Allocate(text.size(), 1));
  std::memcpy(kept, text.data(), text.size());
  return {kept, text.size()};
}

std::string_view TextStore::Share(std::string_view text) {
  if (text.empty()) return {};
  // Must come before SharedSlot, since growing replaces the slots it refers to. An empty table
  // grows to 64 slots, and the next growth comes once 32 are taken.
  if (shared_count_ * 2 >= shared_.size()) GrowShared();
  std::string_view& slot = SharedSlot(text);
  if (slot.empty()) {
    slot = Copy(text, shared_blocks_);
    ++shared_count_;
  }
  return slot;
}

// The mask needs a power-of-two size, and the probe, which wraps from the last slot to the first,
// ends only because a free slot always remains.
std::string_view& TextStore::SharedSlot(std::string_view text) {
  const size_t mask = shared_.size() - 1;
  size_t slot = HashOf(text) & mask;
  while (!shared_[slot].empty() && shared_[slot] != text) slot = (slot + 1) & mask;
  return shared_[slot];
}

void TextStore::GrowShared() {
  std::vector<std::string_view> old = std::move(shared_);
  shared_.assign(old.empty() ? 64 : old.size() * 2, std::string_view());
  for (std::string_view kept : old) {
    // Only the view is placed anew; the text stays put, so views already handed out remain valid.
    if (!kept.empty()) SharedSlot(kept) = kept;
  }
}

}  // namespace kestrelsync
