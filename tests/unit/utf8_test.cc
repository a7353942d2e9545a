// Tests for UTF-8 decoding and repair.
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

// Decodes byte strings on both sides of the borders between valid and invalid UTF-8, then repairs
// strings that hold such faults. A row's empty `{}` stands for a default Utf8CodePoint, so invalid
// input must match it in length and value as well as in the flag.
TEST(Utf8Test, DecodesOnlyValidSequences) {
  struct DecodeCase {
    const char* name;
    std::string in;
    Utf8CodePoint want;
  };
  const DecodeCase cases[] = {
      {"ascii", "A", {U'A', 1, true}},
      {"lowest two-byte", "\xC2\x80", {0x80, 2, true}},
      {"highest three-byte", "\xEF\xBF\xBF", {0xFFFF, 3, true}},
      {"last before surrogates", "\xED\x9F\xBF", {0xD7FF, 3, true}},
      {"first after surrogates", "\xEE\x80\x80", {0xE000, 3, true}},
      {"four-byte, rest ignored", "\xF0\x9F\x90\x86zz", {0x1F406, 4, true}},
      {"highest", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}},
      {"continuation byte", "\x80", {}},
      {"overlong two-byte", "\xC1\xBF", {}},
      {"overlong three-byte", "\xE0\x9F\xBF", {}},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {}},
      {"high surrogate", "\xED\xA0\x80", {}},
      {"low surrogate", "\xED\xBF\xBF", {}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {}},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", {}},
      {"truncated", "\xF0\x9F\x90", {}},
      {"bad continuation", "\xC3(", {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8CodePoint got = decodeUtf8(c.in);
    EXPECT_EQ(got.valid, c.want.valid);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.length, c.want.length);
  }
}

TEST(Utf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(replaceInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // Two bytes of a cut-off sequence give two U+FFFD, and the three bytes of a surrogate give
  // three. The literals are split before "b" because it is a hex digit and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(replaceInvalidUtf8("a\xE2\x82"
                               "b\xED\xA0\x80"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(replaceInvalidUtf8(""), "");
}

}  // namespace
}  // namespace tessaly
