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
