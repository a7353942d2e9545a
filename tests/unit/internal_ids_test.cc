// In-process identifiers: the version 4 text form and uniqueness.
#include "captcha/internal_ids.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(InternalIds, TheTextHasTheVersionAndVariantInLowerCase) {
  struct Case {
    std::array<std::uint8_t, 16> random;
    const char* want;
  };
  // Two fields are fixed whatever the input: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. In the last case 0xC8 turns into 48 and 0x7F into bf, while the
  // other fourteen bytes appear unchanged.
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
        0x10},
       "01020304-0506-4708-890a-0b0c0d0e0f10"},
      {{0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0xC8, 0x9A, 0x7F, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33,
        0x44},
       "abcdef12-3456-489a-bfbc-def011223344"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatUuidV4(c.random), c.want);
  }
}

TEST(InternalIds, FreshIdentifiersAreWellFormedAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  InternalIdSource source;
  std::vector<std::string> all;
  ASSERT_FALSE(source.newIds(2000, all));
  // Single identifiers join the batch in one list, so a repeat between the two ways of asking
  // would also make the set smaller than the list.
  for (int i = 0; i < 10; ++i) {
    std::string one;
    EXPECT_FALSE(source.newId(one));
    all.push_back(one);
  }
  std::set<std::string> distinct;
  for (const std::string& id : all) {
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), all.size());
  std::vector<std::string> none;
  // Asking for zero identifiers is a success, not an error, and adds nothing.
  EXPECT_FALSE(source.newIds(0, none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tessaly
