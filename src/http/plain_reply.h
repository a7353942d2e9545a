// Text replies with a status of their own, for the endpoints' refusals.
#ifndef TESSALY_HTTP_PLAIN_REPLY_H_
#define TESSALY_HTTP_PLAIN_REPLY_H_

#include <string_view>

#include "http/handler.h"

namespace tessaly {

// Answers `status` with "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and `body`.
void plainReply(ResponseWriter& w, int status, std::string_view body);

}  // namespace tessaly

#endif  // TESSALY_HTTP_PLAIN_REPLY_H_
