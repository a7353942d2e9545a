// Decoding of "%XX" escapes.
#include "base/percent_decode.h"

#include "base/ascii.h"

namespace tessaly {

// Works in one pass, so a decoded byte is never looked at again: "%2541" gives "%41".
std::optional<std::string> percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // For "%4", i + 2 equals the size 2, so no digit is read past the end.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexDigitValue(raw[i + 1]), lo = hexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace tessaly
