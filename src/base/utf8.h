// Reading UTF-8: one code point at a time, and repairing invalid text.
#ifndef TESSALY_BASE_UTF8_H_
#define TESSALY_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// The code point at the start of a byte sequence.
struct Utf8CodePoint {
  char32_t value = 0;      // the code point; 0 when not valid
  std::size_t length = 1;  // bytes it takes; 1 for a byte that begins no valid sequence
  bool valid = false;
};

// Reads the code point at the start of `s`, which must not be empty. A
// sequence is valid when it is complete, in its shortest form, not a
// surrogate (U+D800..U+DFFF) and at most U+10FFFF.
Utf8CodePoint decodeUtf8(std::string_view s);

// `s` with each byte that is not part of a valid sequence replaced by U+FFFD
// (EF BF BD); a truncated three-byte sequence thus becomes two U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace tessaly

#endif  // TESSALY_BASE_UTF8_H_
