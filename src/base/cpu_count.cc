// The processor count from the affinity mask.
#include "base/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tessaly {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // More processors than a cpu_set_t holds, or no mask: what the system has.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

unsigned handlerThreadsFor(unsigned cores) { return std::max(8u, 4 * cores); }

}  // namespace tessaly
