// The processor probe, the eight-wide switch and the helpers that the vector kernels share.
#pragma once

// Whether the processor and the operating system support AVX2 with FMA, and F16C (with AVX).
// Probed once with cpuid, the same way under every compiler.
bool ProcessorHasAvx2AndFma();
bool HasF16C();

// The stencil and transfer sums run eight columns at a time where the processor has AVX2 and FMA
// (the default), else four at a time; false picks the four-wide kernels. Returns whether
// eight-wide kernels are now in use. Only between solves, never during one.
bool ChooseEightWideKernels(bool eightWide);
// Whether the eight-wide kernels are in use.
bool EightWideKernels();

// Kernels compiled for an instruction set beyond the baseline, called only after the probe.
#define EIGHT_WIDE __attribute__((target("avx2,fma")))
#define F16C_KERNEL __attribute__((target("avx,f16c")))

// The first two and last two columns of a row at least four wide: index 0, 1, 2, 3 gives
// column 0, 1, width - 2, width - 1.
inline int EdgeColumn(int index, int width) { return index < 2 ? index : width - 4 + index; }
