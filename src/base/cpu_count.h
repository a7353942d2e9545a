// How many processors this process may run on.
#ifndef TESSALY_BASE_CPU_COUNT_H_
#define TESSALY_BASE_CPU_COUNT_H_

namespace tessaly {

// The processors the process is allowed to run on (its affinity mask, which
// a container's or taskset's CPU limit narrows), at least one. Thread pools
// and transcode slots are sized by it, so a service confined to two of a
// machine's cores sizes itself for two.
unsigned usableCores();

}  // namespace tessaly

#endif  // TESSALY_BASE_CPU_COUNT_H_
