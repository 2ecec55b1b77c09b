// Vector kernels that move rows between levels: restriction, prolongation and stored-row conversion.
#include "multigrid/transfer_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fem/case_tables.h"
#include "multigrid/relaxation_kernels.h"
#include "multigrid/vector_support.h"

namespace {

// combined = the four fine rows weighted in double precision, four columns at a time; returns
// the first fine column left over.
EIGHT_WIDE int CombineRowsFourDoubles(const float* const fineRows[4], const double rowWeights[4], bool pairedRows,
                                      int fineWidth, double* __restrict combined) {
  const int end = fineWidth / 4 * 4;
  if (pairedRows) {
    const __m256d outer = _mm256_set1_pd(rowWeights[0]), inner = _mm256_set1_pd(rowWeights[1]);
    for (int x = 0; x < end; x += 4) {
      __m256d outerSum = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(fineRows[0] + x)),
                                       _mm256_cvtps_pd(_mm_loadu_ps(fineRows[3] + x)));
      __m256d innerSum = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(fineRows[1] + x)),
                                       _mm256_cvtps_pd(_mm_loadu_ps(fineRows[2] + x)));
      _mm256_storeu_pd(combined + x, _mm256_fmadd_pd(outerSum, outer, _mm256_mul_pd(innerSum, inner)));
    }
    return end;
  }
  for (int x = 0; x < end; x += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int l = 0; l < 4; l++)
      if (fineRows[l])
        sum = _mm256_fmadd_pd(_mm256_set1_pd(rowWeights[l]), _mm256_cvtps_pd(_mm_loadu_ps(fineRows[l] + x)), sum);
    _mm256_storeu_pd(combined + x, sum);
  }
  return end;
}

void CombineRows(const float* const fineRows[4], const double rowWeights[4], bool pairedRows, int begin,
                 int fineWidth, double* combined) {
  for (int x = begin; x < fineWidth; x++) {
    if (pairedRows) {
      combined[x] = (double(fineRows[0][x]) + fineRows[3][x]) * rowWeights[0] +
                    (double(fineRows[1][x]) + fineRows[2][x]) * rowWeights[1];
      continue;
    }
    double sum = 0;
    for (int l = 0; l < 4; l++)
      if (fineRows[l]) sum += rowWeights[l] * fineRows[l][x];
    combined[x] = sum;
  }
}

}  // namespace

void RestrictColumns(const float* const fineRows[4], const double rowWeights[4], bool pairedRows,
                     const double columnWeights[5][4], int fineWidth, double* combined, double* exact, float* coarse,
                     int coarseWidth, RowCarries& carries, bool periodic, int from, int to) {
  // The fine columns the coarse columns reach, from a multiple of 4: the four-wide sums cover the
  // same columns as in the whole row (those below the last multiple of 4), and the rest, one by
  // one, the same too. A periodic row's first and last columns reach across the wrap: it is
  // combined whole.
  const int vectorEnd = fineWidth / 4 * 4;
  int fineFrom = periodic ? 0 : std::max(2 * from - 1, 0) / 4 * 4;
  const int fineTo = periodic ? fineWidth : std::min(2 * to + 3, fineWidth);
  if (EightWideKernels() && fineFrom < vectorEnd) {
    const int stop = std::min((fineTo + 3) / 4 * 4, vectorEnd);
    const float* shifted[4];
    for (int l = 0; l < 4; l++) shifted[l] = fineRows[l] ? fineRows[l] + fineFrom : nullptr;
    fineFrom += CombineRowsFourDoubles(shifted, rowWeights, pairedRows, stop - fineFrom, combined + fineFrom);
  }
  CombineRows(fineRows, rowWeights, pairedRows, fineFrom, fineTo, combined);
  // Coarse column x takes fine columns 2x - 1 .. 2x + 2.
  const double* w = columnWeights[2];
  for (int x = std::max(from, 2); x < std::min(to, coarseWidth - 2); x++) {
    const double* fine = combined + 2 * x;
    exact[x] = w[0] * fine[-1] + w[1] * fine[0] + w[2] * fine[1] + w[3] * fine[2];
  }
  for (int index = 0; index < 4; index++) {
    int column = EdgeColumn(index, coarseWidth);
    if (column < from || column >= to) continue;
    int cx = BoundaryCase(column, coarseWidth);
    double value = 0;
    for (int m = 0; m < 4; m++) {
      int x = RowColumn(2 * column - 1 + m, fineWidth, periodic);
      if (x >= 0) value += columnWeights[cx][m] * combined[x];
    }
    exact[column] = value;
  }
  RoundBlocksWithCarry(exact, coarse, from, to, carries);
}

void RestrictRow(const float* const fineRows[4], const double rowWeights[4], bool pairedRows,
                 const double columnWeights[5][4], int fineWidth, double* combined, double* exact, float* coarse,
                 int coarseWidth, RowCarries& carries, bool periodic) {
  RestrictColumns(fineRows, rowWeights, pairedRows, columnWeights, fineWidth, combined, exact, coarse, coarseWidth,
                  carries, periodic, 0, coarseWidth);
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
                          const double prolongX[5][4], bool periodic, bool fresh) {
  // Coarse column x reaches fine columns 2x - 1 + m: an even column 2k takes x = k - 1 (m = 3)
  // and x = k (m = 1), an odd column 2k + 1 takes x = k (m = 2) and x = k + 1 (m = 0).
  int k = column >> 1;
  int first = (column & 1) ? k : k - 1;
  float value = fresh ? 0.0f : fine[column];
  for (int x = first; x <= first + 1; x++) {
    const int source = RowColumn(x, coarseWidth, periodic);
    if (source < 0) continue;
    int m = column - 2 * x + 1;
    value = static_cast<float>(value + weighted[source] * prolongX[BoundaryCase(source, coarseWidth)][m]);
  }
  fine[column] = value;
}

// Fine columns 2k and 2k + 1 for k = begin .., four k at a time, both contributions from interior
// coarse columns; returns the first k left over (at most `end`).
EIGHT_WIDE int ProlongInteriorFourWide(const float* weighted, int begin, int end, float* fine,
                                       const double weights[4], bool fresh) {
  const __m256d w0 = _mm256_set1_pd(weights[0]), w1 = _mm256_set1_pd(weights[1]), w2 = _mm256_set1_pd(weights[2]),
                w3 = _mm256_set1_pd(weights[3]);
  const __m256i evenFirst = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int k = begin;
  for (; k + 4 <= end; k += 4) {
    __m256 pairs = fresh ? _mm256_setzero_ps() : _mm256_permutevar8x32_ps(_mm256_loadu_ps(fine + 2 * k), evenFirst);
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
int ProlongInteriorTwoWide(const float* weighted, int begin, int end, float* fine, const double weights[4],
                           bool fresh) {
  const __m128d w0 = _mm_set1_pd(weights[0]), w1 = _mm_set1_pd(weights[1]), w2 = _mm_set1_pd(weights[2]),
                w3 = _mm_set1_pd(weights[3]);
  auto twoDoubles = [](const float* p) { return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))); };
  auto rounded = [](__m128d v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); };
  int k = begin;
  for (; k + 2 <= end; k += 2) {
    __m128 pairs = fresh ? _mm_setzero_ps() : _mm_loadu_ps(fine + 2 * k);  // e0 o0 e1 o1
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

void ProlongColumns(const float* coarse, int coarseWidth, int coarseHeight, int r, float* const fineRows[4],
                    const double prolongX[5][4], const double prolongY[5][4], float* weighted, bool periodic,
                    unsigned freshRows, int from, int to) {
  if (r < 0 || r >= coarseHeight) return;
  const int cy = BoundaryCase(r, coarseHeight);
  // Pairs k (fine columns 2k, 2k + 1) of the part, and among them those whose two contributions
  // both come from interior coarse columns (case 2). Every fine column gets the same bits from the
  // vector loops as one by one, so a part may take any of them.
  const int pairFrom = from / 2, pairTo = to / 2;
  const int interiorBegin = std::max(pairFrom, 3), interiorEnd = std::min(pairTo, coarseWidth - 3);
  // The coarse columns the part's fine columns reach: one either side, across the wrap on a periodic row.
  const int weightedFrom = periodic ? 0 : std::max(pairFrom - 1, 0);
  const int weightedTo = periodic ? coarseWidth : std::min(pairTo + 1, coarseWidth);
  for (int l = 0; l < 4; l++) {
    float* fine = fineRows[l];
    if (!fine) continue;
    const bool fresh = (freshRows >> l) & 1u;
    const double rowWeight = prolongY[cy][l];
    for (int x = weightedFrom; x < weightedTo; x++) weighted[x] = static_cast<float>(coarse[x] * rowWeight);
    int k = interiorBegin;
    if (interiorEnd > interiorBegin) {
      k = EightWideKernels() ? ProlongInteriorFourWide(weighted, k, interiorEnd, fine, prolongX[2], fresh) : k;
      k = ProlongInteriorTwoWide(weighted, k, interiorEnd, fine, prolongX[2], fresh);
      for (int column = 2 * pairFrom; column < 2 * interiorBegin; column++)
        ProlongColumn(weighted, coarseWidth, column, fine, prolongX, periodic, fresh);
    } else {
      k = pairFrom;
    }
    for (int column = 2 * k; column < 2 * pairTo; column++)
      ProlongColumn(weighted, coarseWidth, column, fine, prolongX, periodic, fresh);
  }
}

void ProlongChannel(const float* coarse, int coarseWidth, int coarseHeight, int r, float* const fineRows[4],
                    const double prolongX[5][4], const double prolongY[5][4], float* weighted, bool periodic,
                    unsigned freshRows) {
  ProlongColumns(coarse, coarseWidth, coarseHeight, r, fineRows, prolongX, prolongY, weighted, periodic, freshRows, 0,
                 2 * coarseWidth);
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
