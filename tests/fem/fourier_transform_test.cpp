// The discrete Fourier transform of any length against the sum that defines it.
#include "fem/fourier_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace {

// Runs the transform in place on a copy of a fixed complex signal and compares every output with a
// directly computed sum, for lengths that include 1, a power of two, composites and a prime.
TEST(FourierTransform, EveryLengthGivesTheDefiningSum) {
  struct Case {
    const char* name;
    int n;
  };
  const Case cases[] = {
      {"one", 1}, {"two", 2}, {"three", 3}, {"a power of two", 64}, {"even", 422}, {"odd", 301}, {"prime", 1009},
  };
  const double pi = std::acos(-1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::complex<double>> values(static_cast<size_t>(c.n)), work;
    for (int j = 0; j < c.n; j++)
      values[static_cast<size_t>(j)] = {std::sin(0.3 * j * j + 1), std::cos(0.7 * j) + 0.1 * j};
    std::vector<std::complex<double>> transformed = values;
    FourierTransform(c.n).Forward(transformed.data(), work);
    double worst = 0, largest = 0;
    for (int k = 0; k < c.n; k++) {
      std::complex<double> sum = 0;
      // Reducing j * k modulo n keeps the angle within one turn, which limits its rounding error:
      // for n = 3, j = k = 2 gives 4 % 3 = 1.
      for (int j = 0; j < c.n; j++)
        sum += values[static_cast<size_t>(j)] *
               std::polar(1.0, -2 * pi * static_cast<double>(static_cast<long long>(j) * k % c.n) / c.n);
      worst = std::max(worst, std::abs(sum - transformed[static_cast<size_t>(k)]));
      largest = std::max(largest, std::abs(sum));
    }
    // The bound is relative to the largest output, since rounding grows with the size of the
    // values.
    EXPECT_LT(worst, 1e-12 * largest);
  }
}

}  // namespace
