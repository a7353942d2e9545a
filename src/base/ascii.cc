// ASCII letter-case helpers over whole texts.
#include "base/ascii.h"

namespace tessaly {

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

}  // namespace tessaly
