// Duration text: unit choice, exact decimals and the extremes of the range.
#include "server/duration_text.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

// Checks durationText against a table of nanosecond counts and their exact texts. The values sit
// on both sides of each unit change, and include negative counts and both ends of the 64-bit
// range.
TEST(DurationTextTest, FormatsEveryUnitExactly) {
  constexpr std::int64_t kUs = 1'000, kMs = 1'000'000, kS = 1'000'000'000;
  struct Case {
    std::int64_t nanos;
    // The micro sign is U+00B5, not the Greek letter mu, and the comparison is byte for byte.
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {1'500'000, "1.5ms"},
      {1'234'567, "1.234567ms"},
      {kS - 1, "999.999999ms"},
      {kS, "1s"},
      {2 * kS, "2s"},
      {kS + 1, "1.000000001s"},
      {59 * kS, "59s"},
      {60 * kS, "1m0s"},
      {61'500'000'000, "1m1.5s"},
      {3'600 * kS, "1h0m0s"},
      {3'661 * kS + 1, "1h1m1.000000001s"},
      {-1, "-1ns"},
      {-1'500'000, "-1.5ms"},
      {-61'500'000'000, "-1m1.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // The smallest value has no positive counterpart in 64 bits, so negating it first would
  // overflow; its text ends in 808 where the largest ends in 807.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(durationText(c.nanos), c.text);
  }
}

}  // namespace
}  // namespace tessaly
