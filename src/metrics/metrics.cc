// The metrics that record nothing.
#include "metrics/metrics.h"

namespace tessaly {

Metrics& noMetrics() {
  // Stateless, so sharing it across threads and users is harmless.
  static Metrics none;
  return none;
}

}  // namespace tessaly
