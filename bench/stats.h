// Timing and order statistics shared by the benchmark floors.
#ifndef TESSALY_BENCH_STATS_H_
#define TESSALY_BENCH_STATS_H_

#include <chrono>
#include <vector>

namespace tessaly::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the monotonic clock since `start`.
double millisSince(Clock::time_point start);

// The median of `samples`: the middle one, or the mean of the two middle
// ones for an even count; 0 when there are none. Reorders `samples`.
double median(std::vector<double>& samples);

// The sample below which `fraction` (0..1) of `samples` lie, by rank; 0
// when there are none. Reorders `samples`.
double quantile(std::vector<double>& samples, double fraction);

// The positive decimal count in `text`, or 0 when `text` is not one.
long countArg(const char* text);

}  // namespace tessaly::bench

#endif  // TESSALY_BENCH_STATS_H_
