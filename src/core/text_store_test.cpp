#include "core/text_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrelsync {
namespace {

TEST(TextStore, KeepsEveryTextWhileItLivesThroughBlocksAndMoves) {
  TextStore store;
  std::vector<std::pair<std::string, std::string_view>> kept;
  // Enough texts to fill several blocks, some longer than a block's quarter.
  for (int i = 0; i < 20000; ++i) {
    std::string text = "fw-" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x');
    if (i % 5000 == 0) text += std::string(40000, 'L');
    std::string_view view = store.Keep(text);
    kept.emplace_back(std::move(text), view);
  }
  EXPECT_EQ("", store.Keep(""));
  TextStore moved = std::move(store);
  for (const auto& [text, view] : kept) ASSERT_EQ(text, view);
  // The moved-from store holds nothing and can be used again.
  EXPECT_EQ(0u, store.capacity());  // NOLINT(bugprone-use-after-move): a moved-from store is empty
  EXPECT_EQ("again", store.Keep("again"));
}

TEST(TextStore, SharedTextsAreKeptOnce) {
  TextStore store;
  const std::string_view first = store.Share(std::string("Threat Prevention"));
  const std::string_view again = store.Share(std::string("Threat Prevention"));
  EXPECT_EQ(first.data(), again.data());
  EXPECT_NE(first.data(), store.Share("WildFire License").data());
  EXPECT_NE(first.data(), store.Keep("Threat Prevention").data());
  EXPECT_EQ("Threat Prevention", first);

  // Shared texts beside the records' own, over several blocks of each kind,
  // one shared text longer than a shared block's quarter: each is found
  // again where it was first kept, and nothing written later overwrites it.
  std::vector<std::pair<std::string, std::string_view>> shared;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "version-" + std::to_string(i);
    if (i == 1500) text += std::string(2000, 'V');
    shared.emplace_back(text, store.Share(text));
    store.Keep("own-" + std::to_string(i) + std::string(40, 'o'));
  }
  for (const auto& [text, view] : shared) {
    ASSERT_EQ(text, view);
    ASSERT_EQ(view.data(), store.Share(text).data());
  }
}

}  // namespace
}  // namespace kestrelsync
