// The discrete Fourier transform of any length: radix-2 for powers of two, Bluestein's chirp for the rest.
#pragma once

#include <complex>
#include <vector>

// Transforms of one length n, their tables made once: Forward gives
// X[k] = sum over j of x[j] e^(-2 pi i j k / n). A length that is not a power of two goes
// through Bluestein's identity jk = (j^2 + k^2 - (k - j)^2) / 2, a convolution done by power-of-two
// transforms, so that every length costs O(n log n).
class FourierTransform {
 public:
  explicit FourierTransform(int n);
  int size() const { return n; }
  // values: n complex numbers, transformed in place. `work` is the caller's, so that several
  // threads can transform with one table at once.
  void Forward(std::complex<double>* values, std::vector<std::complex<double>>& work) const;

 private:
  void PowerOfTwo(std::complex<double>* values, int length, bool inverse) const;

  int n;
  int padded;                                  // the power-of-two length of the convolution
  std::vector<std::complex<double>> twiddles;  // e^(-2 pi i k / padded), k < padded / 2
  std::vector<std::complex<double>> chirp;     // e^(-pi i j^2 / n), j < n
  std::vector<std::complex<double>> kernel;    // the transformed conjugate chirp, padded long
};
