// The process's descriptor limit and how many descriptors it has open.
#ifndef TESSALY_BASE_DESCRIPTORS_H_
#define TESSALY_BASE_DESCRIPTORS_H_

#include <cstddef>

namespace tessaly {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit, or to the kernel's per-process ceiling when the hard limit is
// unlimited, and returns the soft limit then in force; a limit that cannot
// be raised stays as it was.
std::size_t raiseDescriptorLimit();

// The descriptors the process has open now, counted in /proc/self/fd; 0
// when that cannot be read.
std::size_t openDescriptorCount();

}  // namespace tessaly

#endif  // TESSALY_BASE_DESCRIPTORS_H_
