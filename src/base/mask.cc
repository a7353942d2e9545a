// Replacing a secret's occurrences with the mask.
#include "base/mask.h"

namespace tessaly {

std::string maskText(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
}

}  // namespace tessaly
