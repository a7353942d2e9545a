// Content-Type detection from the first bytes of a body (WHATWG MIME Sniffing).
#ifndef TESSALY_ADAPTERS_MIME_SNIFF_H_
#define TESSALY_ADAPTERS_MIME_SNIFF_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// How many leading bytes of a body decide its content type.
inline constexpr std::size_t kSniffLength = 512;

// The content type for a body that begins with `data`; only its first
// kSniffLength bytes are examined. Empty and plain-text bodies give
// "text/plain; charset=utf-8"; unrecognised data "application/octet-stream".
std::string sniffContentType(std::string_view data);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_MIME_SNIFF_H_
