// Fuzzes the percent decoder against a plain reading of the escape rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/percent_decode.h"
#include "fuzz_check.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" starts an escape of exactly two hexadecimal digits.
std::optional<std::string> expectedDecoding(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
    } else if (raw.size() - i >= 3 && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Every byte escaped, in upper or lower case by the byte's position.
std::string escapeAll(std::string_view s) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* digits = i % 2 ? kLower : kUpper;
    out += {'%', digits[c >> 4], digits[c & 15]};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaly::fuzz::require;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  require(tessaly::percentDecode(raw) == expectedDecoding(raw), "decoding differs from the rule");
  require(tessaly::percentDecode(escapeAll(raw)) == std::string(raw),
          "escaping every byte does not decode back");
  return 0;
}
