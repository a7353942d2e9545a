// Content-Type detection from the first bytes of a body (WHATWG MIME Sniffing).
#ifndef TESSALY_ADAPTERS_MIME_SNIFF_H_
#define TESSALY_ADAPTERS_MIME_SNIFF_H_

#include <string>
#include <string_view>

namespace tessaly {

// The content type for a body that begins with `data`; only its first 512
// bytes are examined. Empty and plain-text bodies give
// "text/plain; charset=utf-8"; unrecognised data "application/octet-stream".
std::string sniffContentType(std::string_view data);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_MIME_SNIFF_H_
