// The framing limits every request is parsed under.
#include "http/request_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessaly {

void limitRequestParser(RequestParser& parser, const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(limits.maxBodyBytes);
}

}  // namespace tessaly
