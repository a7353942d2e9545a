// The CORS filter in front of the router: marks cross-origin replies and answers preflights.
#ifndef TESSALY_SERVER_CORS_H_
#define TESSALY_SERVER_CORS_H_

#include <string>
#include <vector>

#include "server/handler.h"

namespace tessaly {

struct CorsOptions {
  // Origins compared exactly; "*" allows every non-empty origin.
  std::vector<std::string> allowedOrigins;
  // Trimmed, put in canonical form ("X-Requested-With") and allowed on top of
  // Accept, Accept-Language, Content-Language and Origin, which are always allowed.
  std::vector<std::string> allowedHeaders;
  // Trimmed and upper-cased; replace the default GET, HEAD, POST unless empty.
  std::vector<std::string> allowedMethods;
};

// Wraps `inner`:
//  - no or empty first Origin: the request goes to `inner` untouched;
//  - a method other than "OPTIONS": "Access-Control-Allow-Origin" echoes an
//    allowed Origin (a disallowed one adds nothing) and `inner` runs;
//  - "OPTIONS" with an Origin is a preflight answered here with an empty
//    body: 403 for a disallowed origin, 400 without
//    Access-Control-Request-Method, 405 when that method is not exactly an
//    allowed one, 403 when a requested header is not allowed, else 200 with
//    Access-Control-Allow-Origin, Access-Control-Allow-Headers (accepted
//    non-base headers in request order, when any) and
//    Access-Control-Allow-Methods (only for a method other than GET, HEAD, POST).
// Refusals carry no CORS header; nothing else (credentials, max age, Vary) is sent.
Handler corsFilter(Handler inner, const CorsOptions& options);

}  // namespace tessaly

#endif  // TESSALY_SERVER_CORS_H_
