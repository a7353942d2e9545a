// Decoding of "%XX" escapes, as URLs and connection strings carry them.
#ifndef TESSALY_BASE_PERCENT_DECODE_H_
#define TESSALY_BASE_PERCENT_DECODE_H_

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// `raw` with every "%XX" (two hexadecimal digits, either case) replaced by
// its byte; nothing when a "%" is not followed by two such digits.
std::optional<std::string> percentDecode(std::string_view raw);

}  // namespace tessaly

#endif  // TESSALY_BASE_PERCENT_DECODE_H_
