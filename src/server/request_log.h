// The request log wrapper: one process log line per request a route handles.
#ifndef TESSALY_SERVER_REQUEST_LOG_H_
#define TESSALY_SERVER_REQUEST_LOG_H_

#include <string>

#include "server/handler.h"
#include "server/server_metrics.h"

namespace tessaly {

// Returns a handler that runs `inner` with the same writer and request and,
// after it returns, logs "<method>\t<target>\t<name>\t<elapsed>": method and
// target as received, the elapsed time on a monotonic clock as durationText.
// It sets no header or status and leaves the body alone. The same elapsed
// time goes to `metrics` with the route's name and the reply's status (the
// first one the handler set before writing body bytes, else 200); `metrics`
// outlives the handler.
Handler Logger(Handler inner, std::string name, ServerMetrics& metrics = noServerMetrics());

}  // namespace tessaly

#endif  // TESSALY_SERVER_REQUEST_LOG_H_
