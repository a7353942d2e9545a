// The server metrics that record nothing.
#include "server/server_metrics.h"

namespace tessaly {

ServerMetrics& noServerMetrics() {
  static ServerMetrics none;
  return none;
}

}  // namespace tessaly
