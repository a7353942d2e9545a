// UTF-8 decoding with the validity rules of RFC 3629.
#include "base/utf8.h"

namespace tessaly {

// Decodes the code point at the front of a text, which must not be empty; the replacing loop steps
// through a text by the length each decode returns.
Utf8CodePoint decodeUtf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  if (s.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    // E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = value << 6 | (byte(i) & 0x3F);
  }
  // C0 80 gives 0, below 0x80: an overlong form, refused as surrogates are.
  if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return {};
  return {value, length, true};
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8CodePoint cp = decodeUtf8(s.substr(i));
    if (cp.valid) {
      out.append(s.substr(i, cp.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // An invalid result needs a nonzero length too, or the loop would never end.
    i += cp.length;
  }
  return out;
}

}  // namespace tessaly
