// The decoded-picture cache: its budget, its order of eviction, and pictures too large to keep.
#include "captcha/decoded_cache.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

DecodedPicture pictureOf(std::size_t bytes) {
  auto p = std::make_shared<Picture>();
  p->kind = Picture::Kind::kGray8;
  p->width = static_cast<int>(bytes);
  p->height = 1;
  p->pixels.assign(bytes, 7);
  return p;
}

TEST(DecodedCache, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsedFirst) {
  constexpr std::size_t kCost = 1000 + DecodedCache::kEntryOverhead;
  DecodedCache cache(2 * kCost + 10);
  const ContentKey a{1, 1}, b{2, 2}, c{3, 3}, huge{4, 4};
  cache.keep(a, pictureOf(1000));
  cache.keep(b, pictureOf(1000));
  ASSERT_NE(cache.find(a), nullptr);  // a is now more recent than b
  cache.keep(c, pictureOf(1000));
  EXPECT_NE(cache.find(a), nullptr);
  EXPECT_EQ(cache.find(b), nullptr) << "the least recently used goes first";
  EXPECT_NE(cache.find(c), nullptr);
  EXPECT_EQ(cache.used(), 2 * kCost);
  cache.keep(huge, pictureOf(3000));
  EXPECT_EQ(cache.find(huge), nullptr) << "larger than the whole budget";
  EXPECT_EQ(cache.entries(), 2u);
  cache.keep(a, pictureOf(500));
  EXPECT_EQ(cache.find(a)->pixels.size(), 500u) << "kept again under the same key: replaced";
  EXPECT_EQ(cache.used(), kCost + 500 + DecodedCache::kEntryOverhead);
}

}  // namespace
}  // namespace tessaly
