// Vector kernels that move rows between levels: restriction, prolongation and stored-row conversion.
#include "multigrid/transfer_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "fem/case_tables.h"
#include "multigrid/relaxation_kernels.h"
#include "multigrid/vector_support.h"

namespace {

inline __m128 Load(const float* p) { return _mm_load_ps(p); }
inline __m128 LoadU(const float* p) { return _mm_loadu_ps(p); }

// combined = the four fine rows weighted, four columns at a time from `begin`.
void CombineRowsFourWide(const float* const fineRows[4], const float rowWeights[4], bool pairedRows, int begin,
                         int fineWidth, float* combined) {
  if (pairedRows) {
    const __m128 outer = _mm_set1_ps(rowWeights[0]), inner = _mm_set1_ps(rowWeights[1]);
    for (int x = begin; x < fineWidth; x += 4) {
      __m128 outerSum = _mm_add_ps(Load(fineRows[0] + x), Load(fineRows[3] + x));
      __m128 innerSum = _mm_add_ps(Load(fineRows[1] + x), Load(fineRows[2] + x));
      _mm_store_ps(combined + x, _mm_add_ps(_mm_mul_ps(outerSum, outer), _mm_mul_ps(innerSum, inner)));
    }
    return;
  }
  for (int x = begin; x < fineWidth; x += 4) _mm_store_ps(combined + x, _mm_setzero_ps());
  for (int l = 0; l < 4; l++) {
    if (!fineRows[l]) continue;
    const __m128 weight = _mm_set1_ps(rowWeights[l]);
    for (int x = begin; x < fineWidth; x += 4)
      _mm_store_ps(combined + x, _mm_add_ps(Load(combined + x), _mm_mul_ps(weight, Load(fineRows[l] + x))));
  }
}

// Coarse columns from `begin`, four at a time: column x takes fine columns 2x - 1 .. 2x + 2.
void RestrictColumnsFourWide(const float* combined, const float weights[4], int begin, float* coarse,
                             int coarseWidth) {
  const __m128 w0 = _mm_set1_ps(weights[0]), w1 = _mm_set1_ps(weights[1]), w2 = _mm_set1_ps(weights[2]),
               w3 = _mm_set1_ps(weights[3]);
  for (int x = begin; x < coarseWidth; x += 4) {
    const float* fine = combined + 2 * x;
    __m128 a = Load(fine), b = Load(fine + 4);
    __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 oddBefore = _mm_shuffle_ps(LoadU(fine - 1), LoadU(fine + 3), _MM_SHUFFLE(2, 0, 2, 0));
    __m128 evenAfter = _mm_shuffle_ps(LoadU(fine + 2), LoadU(fine + 6), _MM_SHUFFLE(2, 0, 2, 0));
    __m128 sum = _mm_mul_ps(w0, oddBefore);
    sum = _mm_add_ps(sum, _mm_mul_ps(w1, even));
    sum = _mm_add_ps(sum, _mm_mul_ps(w2, odd));
    sum = _mm_add_ps(sum, _mm_mul_ps(w3, evenAfter));
    _mm_store_ps(coarse + x, sum);
  }
}

// The same eight columns at a time; returns the first fine column left over.
EIGHT_WIDE int CombineRowsEightWide(const float* const fineRows[4],
                                                              const float rowWeights[4], bool pairedRows,
                                                              int fineWidth, float* combined) {
  const int end = fineWidth / 8 * 8;
  if (pairedRows) {
    const __m256 outer = _mm256_set1_ps(rowWeights[0]), inner = _mm256_set1_ps(rowWeights[1]);
    for (int x = 0; x < end; x += 8) {
      __m256 outerSum = _mm256_add_ps(_mm256_loadu_ps(fineRows[0] + x), _mm256_loadu_ps(fineRows[3] + x));
      __m256 innerSum = _mm256_add_ps(_mm256_loadu_ps(fineRows[1] + x), _mm256_loadu_ps(fineRows[2] + x));
      _mm256_storeu_ps(combined + x, _mm256_fmadd_ps(outerSum, outer, _mm256_mul_ps(innerSum, inner)));
    }
    return end;
  }
  for (int x = 0; x < end; x += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int l = 0; l < 4; l++)
      if (fineRows[l]) sum = _mm256_fmadd_ps(_mm256_set1_ps(rowWeights[l]), _mm256_loadu_ps(fineRows[l] + x), sum);
    _mm256_storeu_ps(combined + x, sum);
  }
  return end;
}

// p[0], p[2], ..., p[14].
EIGHT_WIDE inline __m256 EveryOther(const float* p) {
  __m256 pairs = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
}

EIGHT_WIDE int RestrictColumnsEightWide(const float* combined, const float weights[4],
                                                                  float* coarse, int coarseWidth) {
  const __m256 w0 = _mm256_set1_ps(weights[0]), w1 = _mm256_set1_ps(weights[1]), w2 = _mm256_set1_ps(weights[2]),
               w3 = _mm256_set1_ps(weights[3]);
  const int end = coarseWidth / 8 * 8;
  for (int x = 0; x < end; x += 8) {
    const float* fine = combined + 2 * x;
    __m256 sum = _mm256_mul_ps(w0, EveryOther(fine - 1));
    sum = _mm256_fmadd_ps(w1, EveryOther(fine), sum);
    sum = _mm256_fmadd_ps(w2, EveryOther(fine + 1), sum);
    sum = _mm256_fmadd_ps(w3, EveryOther(fine + 2), sum);
    _mm256_storeu_ps(coarse + x, sum);
  }
  return end;
}

}  // namespace

void RestrictRow(const float* const fineRows[4], const float rowWeights[4], bool pairedRows,
                 const float columnWeights[5][4], int fineWidth, float* combined, float* coarse, int coarseWidth) {
  const bool eightWide = EightWideKernels();
  int begin = eightWide ? CombineRowsEightWide(fineRows, rowWeights, pairedRows, fineWidth, combined) : 0;
  CombineRowsFourWide(fineRows, rowWeights, pairedRows, begin, fineWidth, combined);
  begin = eightWide ? RestrictColumnsEightWide(combined, columnWeights[2], coarse, coarseWidth) : 0;
  RestrictColumnsFourWide(combined, columnWeights[2], begin, coarse, coarseWidth);
  for (int index = 0; index < 4; index++) {
    int column = EdgeColumn(index, coarseWidth);
    int cx = BoundaryCase(column, coarseWidth);
    float value = 0;
    for (int m = 0; m < 4; m++) {
      int x = 2 * column - 1 + m;
      if (x >= 0 && x < fineWidth) value += columnWeights[cx][m] * combined[x];
    }
    coarse[column] = value;
  }
}

float LargestMagnitude(const float* values, int count) {
  float largest = 0;
  for (int i = 0; i < count; i++) {
    float magnitude = std::fabs(values[i]);
    if (magnitude != magnitude) return magnitude;
    if (magnitude > largest) largest = magnitude;
  }
  return largest;
}

namespace {

// Fine column `column` of one fine row: its two contributions, from the lower coarse column first.
inline void ProlongColumn(const float* weighted, int coarseWidth, int column, float* fine,
                          const double prolongX[5][4]) {
  // Coarse column x reaches fine columns 2x - 1 + m: an even column 2k takes x = k - 1 (m = 3)
  // and x = k (m = 1), an odd column 2k + 1 takes x = k (m = 2) and x = k + 1 (m = 0).
  int k = column >> 1;
  int first = (column & 1) ? k : k - 1;
  for (int x = first; x <= first + 1; x++) {
    if (x < 0 || x >= coarseWidth) continue;
    int m = column - 2 * x + 1;
    fine[column] = static_cast<float>(fine[column] + weighted[x] * prolongX[BoundaryCase(x, coarseWidth)][m]);
  }
}

// Fine columns 2k and 2k + 1 for k = begin .., four k at a time, both contributions from interior
// coarse columns; returns the first k left over (at most `end`).
EIGHT_WIDE int ProlongInteriorFourWide(const float* weighted, int begin, int end, float* fine,
                                                            const double weights[4]) {
  const __m256d w0 = _mm256_set1_pd(weights[0]), w1 = _mm256_set1_pd(weights[1]), w2 = _mm256_set1_pd(weights[2]),
                w3 = _mm256_set1_pd(weights[3]);
  const __m256i evenFirst = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int k = begin;
  for (; k + 4 <= end; k += 4) {
    __m256 pairs = _mm256_permutevar8x32_ps(_mm256_loadu_ps(fine + 2 * k), evenFirst);
    __m256d even = _mm256_cvtps_pd(_mm256_castps256_ps128(pairs));
    __m256d odd = _mm256_cvtps_pd(_mm256_extractf128_ps(pairs, 1));
    __m256d before = _mm256_cvtps_pd(_mm_loadu_ps(weighted + k - 1));
    __m256d here = _mm256_cvtps_pd(_mm_loadu_ps(weighted + k));
    __m256d after = _mm256_cvtps_pd(_mm_loadu_ps(weighted + k + 1));
    // Each sum is rounded to float before the next contribution, as a stored row would be.
    even = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(even, _mm256_mul_pd(before, w3))));
    __m128 newEven = _mm256_cvtpd_ps(_mm256_add_pd(even, _mm256_mul_pd(here, w1)));
    odd = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(odd, _mm256_mul_pd(here, w2))));
    __m128 newOdd = _mm256_cvtpd_ps(_mm256_add_pd(odd, _mm256_mul_pd(after, w0)));
    _mm_storeu_ps(fine + 2 * k, _mm_unpacklo_ps(newEven, newOdd));
    _mm_storeu_ps(fine + 2 * k + 4, _mm_unpackhi_ps(newEven, newOdd));
  }
  return k;
}

// The same two doubles at a time with SSE2.
int ProlongInteriorTwoWide(const float* weighted, int begin, int end, float* fine, const double weights[4]) {
  const __m128d w0 = _mm_set1_pd(weights[0]), w1 = _mm_set1_pd(weights[1]), w2 = _mm_set1_pd(weights[2]),
                w3 = _mm_set1_pd(weights[3]);
  auto twoDoubles = [](const float* p) { return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))); };
  auto rounded = [](__m128d v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); };
  int k = begin;
  for (; k + 2 <= end; k += 2) {
    __m128 pairs = _mm_loadu_ps(fine + 2 * k);  // e0 o0 e1 o1
    __m128d even = _mm_cvtps_pd(_mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(2, 0, 2, 0)));
    __m128d odd = _mm_cvtps_pd(_mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(3, 1, 3, 1)));
    __m128d before = twoDoubles(weighted + k - 1), here = twoDoubles(weighted + k), after = twoDoubles(weighted + k + 1);
    even = rounded(_mm_add_pd(even, _mm_mul_pd(before, w3)));
    __m128 newEven = _mm_cvtpd_ps(_mm_add_pd(even, _mm_mul_pd(here, w1)));
    odd = rounded(_mm_add_pd(odd, _mm_mul_pd(here, w2)));
    __m128 newOdd = _mm_cvtpd_ps(_mm_add_pd(odd, _mm_mul_pd(after, w0)));
    _mm_storeu_ps(fine + 2 * k, _mm_unpacklo_ps(newEven, newOdd));
  }
  return k;
}

}  // namespace

void ProlongChannel(const float* coarse, int coarseWidth, int coarseHeight, int r, float* const fineRows[4],
                    const double prolongX[5][4], const double prolongY[5][4], float* weighted) {
  if (r < 0 || r >= coarseHeight) return;
  const int cy = BoundaryCase(r, coarseHeight);
  const int fineWidth = 2 * coarseWidth;
  // Pairs k whose two contributions both come from interior coarse columns (case 2).
  const int interiorBegin = 3, interiorEnd = coarseWidth - 3;
  for (int l = 0; l < 4; l++) {
    float* fine = fineRows[l];
    if (!fine) continue;
    const double rowWeight = prolongY[cy][l];
    for (int x = 0; x < coarseWidth; x++) weighted[x] = static_cast<float>(coarse[x] * rowWeight);
    int k = interiorBegin;
    if (interiorEnd > interiorBegin) {
      k = EightWideKernels() ? ProlongInteriorFourWide(weighted, k, interiorEnd, fine, prolongX[2]) : k;
      k = ProlongInteriorTwoWide(weighted, k, interiorEnd, fine, prolongX[2]);
      for (int column = 0; column < 2 * interiorBegin; column++) ProlongColumn(weighted, coarseWidth, column, fine, prolongX);
    } else {
      k = 0;
    }
    for (int column = 2 * k; column < fineWidth; column++) ProlongColumn(weighted, coarseWidth, column, fine, prolongX);
  }
}
namespace {


F16C_KERNEL void FloatsToHalvesF16C(const float* source, half* destination, int count) {
  int x = 0;
  for (; x + 4 <= count; x += 4)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + x),
                     _mm_cvtps_ph(_mm_loadu_ps(source + x), _MM_FROUND_TO_NEAREST_INT));
  for (; x < count; x++) destination[x] = half(source[x]);
}

F16C_KERNEL void HalvesToFloatsF16C(const half* source, float* destination, int count, bool add) {
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    __m128 v = _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + x)));
    if (add) v = _mm_add_ps(v, _mm_loadu_ps(destination + x));
    _mm_storeu_ps(destination + x, v);
  }
  for (; x < count; x++) destination[x] = add ? destination[x] + float(source[x]) : float(source[x]);
}

}  // namespace

void ConvertToStorage(const float* source, float* destination, int count) {
  memcpy(destination, source, sizeof(float) * static_cast<size_t>(count));
}

void ConvertToStorage(const float* source, half* destination, int count) {
  if (HasF16C()) return FloatsToHalvesF16C(source, destination, count);
  for (int x = 0; x < count; x++) destination[x] = half(source[x]);
}

void ConvertFromStorage(const float* source, float* destination, int count) {
  memcpy(destination, source, sizeof(float) * static_cast<size_t>(count));
}

void ConvertFromStorage(const half* source, float* destination, int count) {
  if (HasF16C()) return HalvesToFloatsF16C(source, destination, count, false);
  for (int x = 0; x < count; x++) destination[x] = float(source[x]);
}

void AddFromStorage(const float* source, float* destination, int count) {
  for (int x = 0; x < count; x++) destination[x] += source[x];
}

void AddFromStorage(const half* source, float* destination, int count) {
  if (HasF16C()) return HalvesToFloatsF16C(source, destination, count, true);
  for (int x = 0; x < count; x++) destination[x] += float(source[x]);
}
