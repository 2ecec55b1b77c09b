// The discrete Fourier transform of any length: radix-2 for powers of two, Bluestein's chirp for the rest.
#include "fem/fourier_transform.h"

#include <cmath>

namespace {

// Builds the tables for one transform length and applies them in place. The constructor fills
// twiddles first, because for a length that is not a power of two it also fills chirp and kernel
// and passes kernel through PowerOfTwo, which reads twiddles. Forward tells the two cases apart by
// whether padded equals n: it runs either one direct PowerOfTwo, or a convolution with kernel in
// the caller's work buffer between two multiplications by chirp.
bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

FourierTransform::FourierTransform(int n) : n(n) {
  const double pi = std::acos(-1.0);
  // A circular convolution of at least 2n - 1 points keeps wrapped terms out of the n outputs: n =
  // 6 needs 11 and gets 16.
  padded = 1;
  if (IsPowerOfTwo(n)) {
    padded = n;
  } else {
    while (padded < 2 * n - 1) padded *= 2;
  }
  twiddles.resize(static_cast<size_t>(padded / 2 > 0 ? padded / 2 : 1));
  for (int k = 0; k < padded / 2; k++) twiddles[static_cast<size_t>(k)] = std::polar(1.0, -2 * pi * k / padded);
  if (padded == n) return;
  chirp.resize(static_cast<size_t>(n));
  for (int j = 0; j < n; j++) {
    // j^2 mod 2n keeps the angle's argument small, so that it stays exact for long transforms.
    const long long square = static_cast<long long>(j) * j % (2LL * n);
    chirp[static_cast<size_t>(j)] = std::polar(1.0, -pi * static_cast<double>(square) / n);
  }
  kernel.assign(static_cast<size_t>(padded), 0.0);
  kernel[0] = std::conj(chirp[0]);
  // The chirp is even in j, so offset -j takes the same value, stored at padded - j.
  for (int j = 1; j < n; j++)
    kernel[static_cast<size_t>(j)] = kernel[static_cast<size_t>(padded - j)] =
        std::conj(chirp[static_cast<size_t>(j)]);
  PowerOfTwo(kernel.data(), padded, false);
}

// Iterative radix-2 decimation in time; the inverse leaves out the division by the length.
void FourierTransform::PowerOfTwo(std::complex<double>* values, int length, bool inverse) const {
  // j is i with its bits reversed: for length 8, i = 3 gives j = 6. Swapping only when i < j
  // exchanges each pair once.
  for (int i = 1, j = 0; i < length; i++) {
    int bit = length >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(values[i], values[j]);
  }
  for (int half = 1; half < length; half *= 2) {
    const int stride = padded / (2 * half);
    for (int start = 0; start < length; start += 2 * half)
      for (int k = 0; k < half; k++) {
        std::complex<double> w = twiddles[static_cast<size_t>(k * stride)];
        if (inverse) w = std::conj(w);
        const std::complex<double> odd = values[start + half + k] * w;
        values[start + half + k] = values[start + k] - odd;
        values[start + k] += odd;
      }
  }
}

void FourierTransform::Forward(std::complex<double>* values, std::vector<std::complex<double>>& work) const {
  if (padded == n) return PowerOfTwo(values, n, false);
  work.resize(static_cast<size_t>(padded));
  for (int j = 0; j < n; j++) work[static_cast<size_t>(j)] = values[j] * chirp[static_cast<size_t>(j)];
  for (int j = n; j < padded; j++) work[static_cast<size_t>(j)] = 0.0;
  PowerOfTwo(work.data(), padded, false);
  for (int j = 0; j < padded; j++) work[static_cast<size_t>(j)] *= kernel[static_cast<size_t>(j)];
  PowerOfTwo(work.data(), padded, true);
  // The inverse above is unscaled, so its division by padded is made here.
  for (int k = 0; k < n; k++)
    values[k] = work[static_cast<size_t>(k)] * chirp[static_cast<size_t>(k)] / static_cast<double>(padded);
}
