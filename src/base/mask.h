// Hiding a secret in texts bound for the log.
#ifndef TESSALY_BASE_MASK_H_
#define TESSALY_BASE_MASK_H_

#include <string>
#include <string_view>

namespace tessaly {

// What stands in for a secret.
inline constexpr std::string_view kMask = "xxxxx";

// `text` with every occurrence of `secret` replaced with kMask, left to
// right, never looking into a mask already put in; `text` unchanged when
// `secret` is empty.
std::string maskText(std::string text, std::string_view secret);

}  // namespace tessaly

#endif  // TESSALY_BASE_MASK_H_
