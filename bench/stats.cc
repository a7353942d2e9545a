// Timing and order statistics shared by the benchmark floors.
#include "stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tessaly::bench {

// Turns clock readings into the printed figures: callers gather one duration per run, then median
// and quantile pick out ranks by partial ordering in place, with no full sort.
double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  // For 4, 1, 3, 2 this puts 3 at index 2; the largest before it is 2, so the median is 2.5.
  std::nth_element(samples.begin(), mid, samples.end());
  if (samples.size() % 2 == 1) return *mid;
  // The lower middle one is the largest of the lower half.
  return (*mid + *std::max_element(samples.begin(), mid)) / 2;
}

double quantile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  // The rank is cut down to a whole index: 0.99 of 100 samples gives 98.01, so index 98, the
  // second largest.
  const auto rank = static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  const auto at = samples.begin() + std::clamp<std::ptrdiff_t>(rank, 0, samples.size() - 1);
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

long countArg(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Rejects overflow, text without digits, trailing characters and values below 1.
  if (errno != 0 || end == text || *end != '\0' || value <= 0) return 0;
  return value;
}

}  // namespace tessaly::bench
