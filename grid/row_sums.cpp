// Sums of a row's float samples in double precision, eight partial sums at a time.
#include "grid/row_sums.h"

#include <emmintrin.h>

double SumFloats(const float* values, int count) {
  // Partial sum k is lane k % 2 of vector k / 2: each load of eight floats feeds all eight.
  __m128d sums[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128 low = _mm_loadu_ps(values + i), high = _mm_loadu_ps(values + i + 4);
    sums[0] = _mm_add_pd(sums[0], _mm_cvtps_pd(low));
    sums[1] = _mm_add_pd(sums[1], _mm_cvtps_pd(_mm_movehl_ps(low, low)));
    sums[2] = _mm_add_pd(sums[2], _mm_cvtps_pd(high));
    sums[3] = _mm_add_pd(sums[3], _mm_cvtps_pd(_mm_movehl_ps(high, high)));
  }
  double partial[8];
  for (int j = 0; j < 4; j++) _mm_storeu_pd(partial + 2 * j, sums[j]);
  for (int k = 0; i < count; i++, k++) partial[k] += values[i];
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}
