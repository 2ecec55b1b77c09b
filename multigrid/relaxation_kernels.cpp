// Four-wide vector kernels of a level: Gauss-Seidel row relaxation, residual rows, restriction and stored-row conversion.
#include "multigrid/relaxation_kernels.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "fem/case_tables.h"
#include "support/fatal_error.h"

float* AllocateAlignedFloats(size_t count) {
  size_t floats = (count + 2 * kAlignedSlackFloats + 15) / 16 * 16;
  float* block = static_cast<float*>(aligned_alloc(64, floats * sizeof(float)));
  if (!block) FatalError("Failed to allocate\n");
  memset(block, 0, floats * sizeof(float));
  return block + kAlignedSlackFloats;
}

void FreeAlignedFloats(float* block) {
  if (block) free(block - kAlignedSlackFloats);
}

void PackRelaxationStencil(const NormalizedStencil& normalized, bool withCentres, RelaxationStencil& packed) {
  const float (*table)[5][5][5] = withCentres ? normalized.full : normalized.relax;
  for (int cy = 0; cy < 5; cy++) {
    for (int dy = 0; dy < 5; dy++)
      for (int dx = 0; dx < 5; dx++)
        for (int lane = 0; lane < 4; lane++) packed.interiorTaps[cy][dy][dx][lane] = table[cy][2][dy][dx];
    for (int lane = 0; lane < 4; lane++) packed.interiorReciprocal[cy][lane] = normalized.reciprocal[cy][2];
    for (int cx = 0; cx < 5; cx++) {
      packed.reciprocal[cy][cx] = normalized.reciprocal[cy][cx];
      for (int dy = 0; dy < 5; dy++)
        for (int dx = 0; dx < 5; dx++) packed.taps[cy][cx][dy][dx] = table[cy][cx][dy][dx];
    }
  }
}

void RelaxationScratch::Allocate(int width) {
  Free();
  int blocks = (width + 3) / 4;
  groups = (blocks + 3) / 4;
  // Each plane has four zero floats before and after it for the neighbour loads of its end lanes.
  planeStride = groups * 4 + 8;
  pairFar = AllocateAlignedFloats(width);
  pairNear = AllocateAlignedFloats(width);
  offRow = AllocateAlignedFloats(width);
  planes = AllocateAlignedFloats(static_cast<size_t>(8) * planeStride);
}

void RelaxationScratch::Free() {
  FreeAlignedFloats(pairFar);
  FreeAlignedFloats(pairNear);
  FreeAlignedFloats(offRow);
  FreeAlignedFloats(planes);
  pairFar = pairNear = offRow = planes = nullptr;
  planeStride = groups = 0;
}

namespace {

inline __m128 Load(const float* p) { return _mm_load_ps(p); }
inline __m128 LoadU(const float* p) { return _mm_loadu_ps(p); }
inline __m128 Taps(const float lanes[4]) { return _mm_load_ps(lanes); }

// The first two and last two columns; a row is at least four columns wide, so they are distinct.
inline int EdgeColumn(int index, int width) { return index < 2 ? index : width - 4 + index; }

// sum over dx of taps[dx] * row[x + dx], four columns at x.
inline __m128 RowTaps(const float (*taps)[4], const float* row) {
  __m128 sum = _mm_mul_ps(Taps(taps[0]), LoadU(row - 2));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[1]), LoadU(row - 1)));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[2]), Load(row)));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[3]), LoadU(row + 1)));
  return _mm_add_ps(sum, _mm_mul_ps(Taps(taps[4]), LoadU(row + 2)));
}

// offRow = rhs - the taps of rows r - 2, r - 1, r + 1 and r + 2 over columns [begin, end) of one
// channel, four columns at a time; the interior rows (symmetric in dy) add their rows in pairs first.
void OffRowSumsFourWide(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                        int begin, int end, RelaxationScratch& scratch) {
  float* off = scratch.offRow;
  if (cy == 2) {
    float* far = scratch.pairFar;
    float* near = scratch.pairNear;
    const float (*farTaps)[4] = stencil.interiorTaps[2][0];
    const float (*nearTaps)[4] = stencil.interiorTaps[2][1];
    for (int x = begin; x < end; x += 4) {
      __m128 sum = _mm_add_ps(RowTaps(farTaps, far + x), RowTaps(nearTaps, near + x));
      _mm_store_ps(off + x, _mm_sub_ps(Load(rhs + x), sum));
    }
  } else {
    for (int x = begin; x < end; x += 4) _mm_store_ps(off + x, Load(rhs + x));
    for (int dy = 0; dy < 5; dy++) {
      if (dy == 2 || !rows[dy]) continue;
      const float (*taps)[4] = stencil.interiorTaps[cy][dy];
      for (int x = begin; x < end; x += 4)
        _mm_store_ps(off + x, _mm_sub_ps(Load(off + x), RowTaps(taps, rows[dy] + x)));
    }
  }
}

__attribute__((target("avx2,fma"))) inline __m256 Taps8(const float lanes[4]) {
  return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(lanes));
}

// sum + the taps over eight columns at row.
__attribute__((target("avx2,fma"))) inline __m256 RowTaps8(const float (*taps)[4], const float* row, __m256 sum) {
  sum = _mm256_fmadd_ps(Taps8(taps[0]), _mm256_loadu_ps(row - 2), sum);
  sum = _mm256_fmadd_ps(Taps8(taps[1]), _mm256_loadu_ps(row - 1), sum);
  sum = _mm256_fmadd_ps(Taps8(taps[2]), _mm256_loadu_ps(row), sum);
  sum = _mm256_fmadd_ps(Taps8(taps[3]), _mm256_loadu_ps(row + 1), sum);
  return _mm256_fmadd_ps(Taps8(taps[4]), _mm256_loadu_ps(row + 2), sum);
}

// The same eight columns at a time with fused multiply-adds; returns the first column left over.
__attribute__((target("avx2,fma"))) int OffRowSumsEightWide(const RelaxationStencil& stencil, int cy,
                                                             const float* const rows[5], const float* rhs, int width,
                                                             RelaxationScratch& scratch) {
  float* off = scratch.offRow;
  int end = width / 8 * 8;
  if (cy == 2) {
    const float* far = scratch.pairFar;
    const float* near = scratch.pairNear;
    for (int x = 0; x < end; x += 8) {
      __m256 sum = RowTaps8(stencil.interiorTaps[2][0], far + x, _mm256_setzero_ps());
      sum = RowTaps8(stencil.interiorTaps[2][1], near + x, sum);
      _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
    }
  } else {
    for (int x = 0; x < end; x += 8) {
      __m256 sum = _mm256_setzero_ps();
      for (int dy = 0; dy < 5; dy++)
        if (dy != 2 && rows[dy]) sum = RowTaps8(stencil.interiorTaps[cy][dy], rows[dy] + x, sum);
      _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
    }
  }
  return end;
}

bool EightWideSupported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

bool eightWideChosen = true;

bool UseEightWide() { return eightWideChosen && EightWideSupported(); }

void OffRowSums(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs, int width,
                RelaxationScratch& scratch) {
  float* off = scratch.offRow;
  if (cy == 2)
    for (int x = 0; x < width; x += 4) {
      _mm_store_ps(scratch.pairFar + x, _mm_add_ps(Load(rows[0] + x), Load(rows[4] + x)));
      _mm_store_ps(scratch.pairNear + x, _mm_add_ps(Load(rows[1] + x), Load(rows[3] + x)));
    }
  int begin = UseEightWide() ? OffRowSumsEightWide(stencil, cy, rows, rhs, width, scratch) : 0;
  OffRowSumsFourWide(stencil, cy, rows, rhs, begin, width, scratch);
  // The first two and last two columns with their own taps.
  for (int index = 0; index < 4; index++) {
    int column = EdgeColumn(index, width);
    int cx = BoundaryCase(column, width);
    float value = rhs[column];
    for (int dy = 0; dy < 5; dy++) {
      if (dy == 2 || !rows[dy]) continue;
      for (int dx = 0; dx < 5; dx++) {
        int x = column + dx - 2;
        if (x >= 0 && x < width) value -= stencil.taps[cy][cx][dy][dx] * rows[dy][x];
      }
    }
    off[column] = value;
  }
}

// Splits a row into four planes by column residue: plane q, entry j is column 4j + q.
void SplitByResidue(const float* row, int width, float* const planes[4], int groups) {
  int blocks = width / 4;
  for (int g = 0; g < groups; g++) {
    __m128 v[4];
    for (int i = 0; i < 4; i++) {
      int block = 4 * g + i;
      v[i] = block < blocks ? Load(row + 4 * block) : _mm_setzero_ps();
    }
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (int q = 0; q < 4; q++) _mm_store_ps(planes[q] + 4 * g, v[q]);
  }
}

void JoinResidues(float* const planes[4], float* row, int width, int groups) {
  int blocks = width / 4;
  for (int g = 0; g < groups; g++) {
    __m128 v[4];
    for (int q = 0; q < 4; q++) v[q] = Load(planes[q] + 4 * g);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (int i = 0; i < 4; i++) {
      int block = 4 * g + i;
      if (block < blocks) _mm_store_ps(row + 4 * block, v[i]);
    }
  }
}

}  // namespace

bool ChooseEightWideKernels(bool eightWide) {
  eightWideChosen = eightWide;
  return UseEightWide();
}

void RelaxRow(const RelaxationStencil& stencil, int cy, float* const rows[5], const float* rhs, int width,
              RelaxationScratch& scratch) {
  OffRowSums(stencil, cy, rows, rhs, width, scratch);
  float* y[4];
  float* off[4];
  for (int q = 0; q < 4; q++) {
    y[q] = scratch.planes + q * scratch.planeStride + 4;
    off[q] = scratch.planes + (4 + q) * scratch.planeStride + 4;
  }
  SplitByResidue(rows[2], width, y, scratch.groups);
  SplitByResidue(scratch.offRow, width, off, scratch.groups);

  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  const __m128 tapMinus2 = Taps(taps[0]), tapMinus1 = Taps(taps[1]), tapPlus1 = Taps(taps[3]),
               tapPlus2 = Taps(taps[4]);
  const __m128 reciprocal = Taps(stencil.interiorReciprocal[cy]);
  // Column 4j + p + dx lives in plane (p + dx) mod 4, one entry earlier or later when p + dx leaves 0..3.
  auto neighbour = [&y](int q) -> const float* { return q < 0 ? y[q + 4] - 1 : (q > 3 ? y[q - 4] + 1 : y[q]); };
  int planeLength = 4 * scratch.groups;
  for (int p = 0; p < 4; p++) {
    const float* minus2 = neighbour(p - 2);
    const float* minus1 = neighbour(p - 1);
    const float* plus1 = neighbour(p + 1);
    const float* plus2 = neighbour(p + 2);
    float* target = y[p];
    const float* offPlane = off[p];
    for (int j = 0; j < planeLength; j += 4) {
      __m128 sum = _mm_mul_ps(tapMinus2, LoadU(minus2 + j));
      sum = _mm_add_ps(sum, _mm_mul_ps(tapMinus1, LoadU(minus1 + j)));
      sum = _mm_add_ps(sum, _mm_mul_ps(tapPlus1, LoadU(plus1 + j)));
      sum = _mm_add_ps(sum, _mm_mul_ps(tapPlus2, LoadU(plus2 + j)));
      _mm_store_ps(target + j, _mm_mul_ps(_mm_sub_ps(Load(offPlane + j), sum), reciprocal));
    }
    // The one edge column of this residue, with its own taps; it has no neighbour of the same residue.
    int column = EdgeColumn(p, width);
    int cx = BoundaryCase(column, width);
    float value = off[p][column >> 2];
    for (int dx = 0; dx < 5; dx++) {
      int x = column + dx - 2;
      if (dx != 2 && x >= 0 && x < width) value -= stencil.taps[cy][cx][2][dx] * y[x & 3][x >> 2];
    }
    y[p][column >> 2] = value * stencil.reciprocal[cy][cx];
  }
  JoinResidues(y, rows[2], width, scratch.groups);
}

namespace {

inline double SquaresOf(const float* values, int count) {
  __m128d sum = _mm_setzero_pd();
  for (int x = 0; x < count; x += 4) {
    __m128 v = Load(values + x);
    __m128d low = _mm_cvtps_pd(v);
    __m128d high = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    sum = _mm_add_pd(sum, _mm_add_pd(_mm_mul_pd(low, low), _mm_mul_pd(high, high)));
  }
  double lanes[2];
  _mm_storeu_pd(lanes, sum);
  return lanes[0] + lanes[1];
}

}  // namespace

void ResidualRow(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                 float* residual, int width, RelaxationScratch& scratch, double& rhsSquares,
                 double& residualSquares) {
  OffRowSums(stencil, cy, rows, rhs, width, scratch);
  const float* off = scratch.offRow;
  const float* row = rows[2];
  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  for (int x = 0; x < width; x += 4) _mm_store_ps(residual + x, _mm_sub_ps(Load(off + x), RowTaps(taps, row + x)));
  for (int index = 0; index < 4; index++) {
    int column = EdgeColumn(index, width);
    int cx = BoundaryCase(column, width);
    float value = off[column];
    for (int dx = 0; dx < 5; dx++) {
      int x = column + dx - 2;
      if (x >= 0 && x < width) value -= stencil.taps[cy][cx][2][dx] * row[x];
    }
    residual[column] = value;
  }
  rhsSquares += SquaresOf(rhs, width);
  residualSquares += SquaresOf(residual, width);
}

void RestrictRow(const float* const fineRows[4], const float rowWeights[4], bool pairedRows,
                 const float columnWeights[5][4], int fineWidth, float* combined, float* coarse, int coarseWidth) {
  if (pairedRows) {
    const __m128 outer = _mm_set1_ps(rowWeights[0]), inner = _mm_set1_ps(rowWeights[1]);
    for (int x = 0; x < fineWidth; x += 4) {
      __m128 outerSum = _mm_add_ps(Load(fineRows[0] + x), Load(fineRows[3] + x));
      __m128 innerSum = _mm_add_ps(Load(fineRows[1] + x), Load(fineRows[2] + x));
      _mm_store_ps(combined + x, _mm_add_ps(_mm_mul_ps(outerSum, outer), _mm_mul_ps(innerSum, inner)));
    }
  } else {
    for (int x = 0; x < fineWidth; x += 4) _mm_store_ps(combined + x, _mm_setzero_ps());
    for (int l = 0; l < 4; l++) {
      if (!fineRows[l]) continue;
      const __m128 weight = _mm_set1_ps(rowWeights[l]);
      for (int x = 0; x < fineWidth; x += 4)
        _mm_store_ps(combined + x, _mm_add_ps(Load(combined + x), _mm_mul_ps(weight, Load(fineRows[l] + x))));
    }
  }
  const __m128 w0 = _mm_set1_ps(columnWeights[2][0]), w1 = _mm_set1_ps(columnWeights[2][1]),
               w2 = _mm_set1_ps(columnWeights[2][2]), w3 = _mm_set1_ps(columnWeights[2][3]);
  for (int x = 0; x < coarseWidth; x += 4) {
    // Coarse columns x .. x + 3 take fine columns 2x - 1 .. 2x + 8.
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

namespace {

bool HasF16C() {
  static const bool supported = __builtin_cpu_supports("f16c");
  return supported;
}

__attribute__((target("f16c"))) void FloatsToHalvesF16C(const float* source, half* destination, int count) {
  int x = 0;
  for (; x + 4 <= count; x += 4)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + x),
                     _mm_cvtps_ph(_mm_loadu_ps(source + x), _MM_FROUND_TO_NEAREST_INT));
  for (; x < count; x++) destination[x] = half(source[x]);
}

__attribute__((target("f16c"))) void HalvesToFloatsF16C(const half* source, float* destination, int count, bool add) {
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
