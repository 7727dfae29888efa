/*
 * Checks the comparison words in three ways. A golden string is fixed for 32 bytes of 0xAA. The
 * list must hold 256 sorted, distinct, lowercase words of 3 to 8 letters. Any key must yield six
 * words with no space at either end.
 */
#include "tavrik-crypto/words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "test_util.hpp"

namespace tavrik_crypto::noise {
namespace {

TEST(ComparisonWords, GoldenValue) {
  // SHA-256 of the label and AA×32 starts e6 8b 27 3c cd e6: word 230 twice, as the list allows.
  EXPECT_EQ(short_authentication_string(testing::filled<32>(0xAA)), "upper north decade fabric steam upper");
}

TEST(ComparisonWords, TheListIs256SortedDistinctShortWords) {
  const auto words = word_list();
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  // The set keeps one copy of each word, so its size counts the distinct words.
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 256u);
  for (std::string_view w : words) {
    EXPECT_GE(w.size(), 3u) << w;
    EXPECT_LE(w.size(), 8u) << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
  EXPECT_EQ(words.front(), "acid");
  EXPECT_EQ(words[230], "upper");
  EXPECT_EQ(words.back(), "zipper");
}

TEST(ComparisonWords, SixWordsSingleSpaced) {
  for (std::uint8_t fill : {0x00, 0x01, 0xFF}) {
    const std::string text = short_authentication_string(testing::filled<32>(fill));
    // Five spaces, with neither end a space, is what six single-spaced words give.
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 5) << text;
    EXPECT_NE(text.front(), ' ');
    EXPECT_NE(text.back(), ' ');
  }
  // Keys that differ in the low bit of every byte must yield different words.
  EXPECT_NE(short_authentication_string(testing::filled<32>(0x00)),
            short_authentication_string(testing::filled<32>(0x01)));
}

}  // namespace
}  // namespace tavrik_crypto::noise
