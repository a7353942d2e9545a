// ASCII-only character classes, hex digits and letter case: the same result in every locale.
#ifndef TESSALY_BASE_ASCII_H_
#define TESSALY_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace tessaly {

// '0' to '9'.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// 'a' to 'z' and 'A' to 'Z'.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value 0 to 15 of the hex digit `c` (either case), or -1 when it is none.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// `c` in lower or upper case when it is an ASCII letter; otherwise `c`.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `s` with every ASCII letter a-z in upper case; other bytes unchanged.
std::string asciiUpper(std::string_view s);

// `s` with its first byte in lower case when it is an ASCII letter A-Z, as
// error texts show system messages ("No such file" -> "no such file").
std::string lowerFirst(std::string s);

}  // namespace tessaly

#endif  // TESSALY_BASE_ASCII_H_
