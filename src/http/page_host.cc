// Taking the page's host name out of Origin and Referer, which any client can set.
#include "http/page_host.h"

#include <cstddef>

namespace tessaly {
namespace {

// A host name as DNS allows it at most.
constexpr std::size_t kLongestHost = 253;

// Expects `c` lower-cased already, as urlHost passes it: a capital is refused here, and so is a
// "%".
bool hostByte(char c, bool bracketed) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '.' || c == '-' || c == '_') return true;
  return bracketed && c == ':';
}

}  // namespace

std::string urlHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  const bool bracketed = rest.starts_with('[');
  std::string_view host = rest;
  // Colons inside an IPv6 literal do not start a port, so the host runs to the "]" and what
  // follows is dropped.
  if (bracketed) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(0, close + 1);
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
  }
  if (host.empty() || host.size() > kLongestHost) return {};
  std::string out;
  out.reserve(host.size());
  // The brackets count towards the length limit but are not checked as host bytes; "[]" gets this
  // far and is refused as empty.
  const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  if (inner.empty()) return {};
  for (char c : inner) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!hostByte(lower, bracketed)) return {};
    out += lower;
  }
  return bracketed ? "[" + out + "]" : out;
}

std::string pageHost(const Headers& headers) {
  if (const std::string* origin = headers.get("Origin")) {
    std::string host = urlHost(*origin);
    // An Origin whose host was refused falls through to Referer as well.
    if (!host.empty()) return host;
  }
  if (const std::string* referer = headers.get("Referer")) return urlHost(*referer);
  return {};
}

}  // namespace tessaly
