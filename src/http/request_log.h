// The request log wrapper: one process log line per request a route handles.
#ifndef TESSALY_HTTP_REQUEST_LOG_H_
#define TESSALY_HTTP_REQUEST_LOG_H_

#include <string>

#include "http/handler.h"

namespace tessaly {

// Returns a handler that runs `inner` with the same writer and request and,
// after it returns, logs "<method>\t<target>\t<name>\t<elapsed>": method and
// target as received, the elapsed time on a monotonic clock as durationText.
// It sets no header or status and leaves the body alone.
Handler Logger(Handler inner, std::string name);

}  // namespace tessaly

#endif  // TESSALY_HTTP_REQUEST_LOG_H_
