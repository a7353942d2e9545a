// The host name of the page a request came from, as its Origin or Referer names it.
#ifndef TESSALY_HTTP_PAGE_HOST_H_
#define TESSALY_HTTP_PAGE_HOST_H_

#include <string>
#include <string_view>

#include "server/headers.h"

namespace tessaly {

// The host of the URL `url` ("https://shop.example:8443/cart" ->
// "shop.example", "http://[::1]:80" -> "[::1]"), lower-cased, without user
// information or port; empty when `url` has no "scheme://" or its host is
// empty, longer than 253 bytes, or holds a byte other than letters,
// digits, ".", "-", ":" (inside brackets only) and "_".
std::string urlHost(std::string_view url);

// urlHost of the request's Origin, or of its Referer when it has no usable
// Origin ("null", a sandboxed page's, names none); empty without either.
std::string pageHost(const Headers& headers);

}  // namespace tessaly

#endif  // TESSALY_HTTP_PAGE_HOST_H_
