// Masking a secret: every occurrence goes, and a secret that the mask itself holds ends.
#include "base/mask.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(MaskText, EveryOccurrenceGoesAndNoMaskIsLookedInto) {
  struct Case {
    const char* text;
    const char* secret;
    const char* want;
  };
  const Case cases[] = {
      {"auth failed for s3cr@t at host", "s3cr@t", "auth failed for xxxxx at host"},
      {"s3cr@ts3cr@t", "s3cr@t", "xxxxxxxxxx"},
      {"no secret here", "s3cr@t", "no secret here"},
      {"nothing to hide", "", "nothing to hide"},
      // Secrets made of the mask's letter: the mask put in is not searched again.
      {"x and xx", "x", "xxxxx and xxxxxxxxxx"},
      {"axxb", "xx", "axxxxxb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.secret);
    EXPECT_EQ(maskText(c.text, c.secret), c.want);
  }
}

}  // namespace
}  // namespace tessaly
