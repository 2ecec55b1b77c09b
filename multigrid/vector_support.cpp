// The processor probe, the eight-wide switch and the helpers that the vector kernels share.
#include "multigrid/vector_support.h"

#include <cpuid.h>
#include <immintrin.h>

namespace {

struct ProcessorFeatures {
  bool avx2AndFma = false;
  bool f16c = false;
};

ProcessorFeatures Probe() {
  ProcessorFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  const bool osSavesRegisters = ecx & (1u << 27), avx = ecx & (1u << 28);
  const bool fma = ecx & (1u << 12), f16c = ecx & (1u << 29);
  // The 256-bit registers are usable only when the operating system saves them (XCR0 bits 1, 2).
  bool ymmState = false;
  if (osSavesRegisters) {
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    ymmState = (low & 6u) == 6u;
  }
  const bool avxUsable = avx && ymmState;
  features.f16c = avxUsable && f16c;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    features.avx2AndFma = avxUsable && fma && (ebx & (1u << 5));
  }
  return features;
}

const ProcessorFeatures& Features() {
  static const ProcessorFeatures features = Probe();
  return features;
}

bool eightWideChosen = true;

}  // namespace

bool ProcessorHasAvx2AndFma() { return Features().avx2AndFma; }
bool HasF16C() { return Features().f16c; }

bool ChooseEightWideKernels(bool eightWide) {
  eightWideChosen = eightWide;
  return EightWideKernels();
}

bool EightWideKernels() { return eightWideChosen && ProcessorHasAvx2AndFma(); }

namespace {

EIGHT_WIDE int RoundWithCarryFourDoubles(const double* __restrict values, float* __restrict rounded, int count,
                                         double carry[kCarryLanes], double& norm2) {
  // Four independent chains of four lanes, so that the rounding of one vector does not wait for
  // the one before.
  __m256d carried[4], squares[4];
  for (int k = 0; k < 4; k++) {
    carried[k] = _mm256_loadu_pd(carry + 4 * k);
    squares[k] = _mm256_setzero_pd();
  }
  int i = 0;
  for (; i + kCarryLanes <= count; i += kCarryLanes)
    for (int k = 0; k < 4; k++) {
      __m256d value = _mm256_add_pd(_mm256_loadu_pd(values + i + 4 * k), carried[k]);
      __m128 single = _mm256_cvtpd_ps(value);
      __m256d kept = _mm256_cvtps_pd(single);
      carried[k] = _mm256_sub_pd(value, kept);
      _mm_storeu_ps(rounded + i + 4 * k, single);
      squares[k] = _mm256_fmadd_pd(kept, kept, squares[k]);
    }
  for (int k = 0; k < 4; k++) _mm256_storeu_pd(carry + 4 * k, carried[k]);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(_mm256_add_pd(squares[0], squares[1]), _mm256_add_pd(squares[2], squares[3])));
  norm2 = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return i;
}

}  // namespace

double RoundWithCarry(const double* values, float* rounded, int count, double carry[kCarryLanes]) {
  double norm2 = 0;
  int i = EightWideKernels() ? RoundWithCarryFourDoubles(values, rounded, count, carry, norm2) : 0;
  for (; i < count; i++) {
    double& leftover = carry[i % kCarryLanes];
    double value = values[i] + leftover;
    rounded[i] = static_cast<float>(value);
    leftover = value - rounded[i];
    norm2 += double(rounded[i]) * rounded[i];
  }
  return norm2;
}
