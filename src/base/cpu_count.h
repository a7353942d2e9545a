// How many processors this process may run on.
#ifndef TESSALY_BASE_CPU_COUNT_H_
#define TESSALY_BASE_CPU_COUNT_H_

namespace tessaly {

// The processors the process is allowed to run on (its affinity mask, which
// a container's or taskset's CPU limit narrows), at least one. Thread pools
// and transcode slots are sized by it, so a service confined to two of a
// machine's cores sizes itself for two.
unsigned usableCores();

// The threads that run request handlers on `cores` processors: four per
// core, at least eight, since a handler may block on the database or a
// transcode slot. The database's connection pool is sized by the same count.
unsigned handlerThreadsFor(unsigned cores);

}  // namespace tessaly

#endif  // TESSALY_BASE_CPU_COUNT_H_
