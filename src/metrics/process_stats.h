// The process's own resource use as the kernel reports it under /proc/self.
#ifndef TESSALY_METRICS_PROCESS_STATS_H_
#define TESSALY_METRICS_PROCESS_STATS_H_

#include <optional>

namespace tessaly {

// Resident memory in bytes, from /proc/self/statm; nothing when unreadable.
std::optional<double> residentMemoryBytes();

// Open file descriptors, counted in /proc/self/fd; nothing when unreadable.
std::optional<double> openDescriptors();

}  // namespace tessaly

#endif  // TESSALY_METRICS_PROCESS_STATS_H_
