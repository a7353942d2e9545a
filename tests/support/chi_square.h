// Pearson's chi-square statistic of counts against a uniform expectation, and a bound for it.
#ifndef TESSALY_TESTS_SUPPORT_CHI_SQUARE_H_
#define TESSALY_TESTS_SUPPORT_CHI_SQUARE_H_

#include <cmath>
#include <vector>

namespace tessaly::testing {

// The statistic of `counts` when every cell expects the same share.
inline double chiSquare(const std::vector<long>& counts) {
  double total = 0;
  for (long n : counts) total += static_cast<double>(n);
  const double expected = total / static_cast<double>(counts.size());
  double sum = 0;
  for (long n : counts) sum += (static_cast<double>(n) - expected) * (n - expected) / expected;
  return sum;
}

// A value the statistic of uniform draws with `df` degrees of freedom
// exceeds about once in 100,000 runs (Wilson and Hilferty's cube-root
// approximation at 4.26 standard deviations): a test that fails past it
// has found a bias, not bad luck.
inline double chiSquareBound(double df) {
  const double z = 4.26;
  const double a = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - a + z * std::sqrt(a), 3.0);
}

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_CHI_SQUARE_H_
