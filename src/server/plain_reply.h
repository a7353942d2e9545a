// Text replies with a status of their own, for the endpoints' refusals.
#ifndef TESSALY_SERVER_PLAIN_REPLY_H_
#define TESSALY_SERVER_PLAIN_REPLY_H_

#include <string_view>

#include "server/handler.h"

namespace tessaly {

// Answers `status` with "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and `body`.
void plainReply(ResponseWriter& w, int status, std::string_view body);

}  // namespace tessaly

#endif  // TESSALY_SERVER_PLAIN_REPLY_H_
