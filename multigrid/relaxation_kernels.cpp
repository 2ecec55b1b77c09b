// Vector kernels of a level's relaxation: Gauss-Seidel row relaxation and residual rows.
#include "multigrid/relaxation_kernels.h"

#include <immintrin.h>

#include <algorithm>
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
  // An even number of four-block groups, so that a plane is a whole number of eight-float vectors.
  groups = (blocks + 7) / 8 * 2;
  // Each plane has eight floats before and after it for the neighbour loads of its end lanes, and
  // starts 32-byte aligned.
  planeStride = groups * 4 + 16;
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

bool EightWideSupported() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

bool eightWideChosen = true;

bool UseEightWide() { return eightWideChosen && EightWideSupported(); }

// The first two and last two columns; a row is at least four columns wide, so they are distinct.
inline int EdgeColumn(int index, int width) { return index < 2 ? index : width - 4 + index; }

// The planes of the row being relaxed (y) and of its off-row sums (off), split by column residue:
// plane q, entry j is column 4j + q.
struct ResiduePlanes {
  float* y[4];
  float* off[4];
  int length;  // entries per plane, a multiple of 8
  explicit ResiduePlanes(RelaxationScratch& scratch) : length(4 * scratch.groups) {
    for (int q = 0; q < 4; q++) {
      y[q] = scratch.planes + q * scratch.planeStride + 8;
      off[q] = scratch.planes + (4 + q) * scratch.planeStride + 8;
    }
  }
  // Column 4j + p + dx lives in plane (p + dx) mod 4, one entry earlier or later when p + dx
  // leaves 0 .. 3.
  const float* Neighbour(int q) const { return q < 0 ? y[q + 4] - 1 : (q > 3 ? y[q - 4] + 1 : y[q]); }
};

// Off-row sums of the first two and last two columns, with their own taps.
void EdgeOffRowSums(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                    int width, float* off) {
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

// The edge column of residue p after the vector pass p has given it the interior update.
inline void RelaxEdgeColumn(const RelaxationStencil& stencil, int cy, int p, int width, const ResiduePlanes& planes) {
  int column = EdgeColumn(p, width);
  int cx = BoundaryCase(column, width);
  float value = planes.off[p][column >> 2];
  for (int dx = 0; dx < 5; dx++) {
    int x = column + dx - 2;
    if (dx != 2 && x >= 0 && x < width) value -= stencil.taps[cy][cx][2][dx] * planes.y[x & 3][x >> 2];
  }
  planes.y[p][column >> 2] = value * stencil.reciprocal[cy][cx];
}

// ---- Four-wide kernels (SSE) ----

inline __m128 Load(const float* p) { return _mm_load_ps(p); }
inline __m128 LoadU(const float* p) { return _mm_loadu_ps(p); }
inline __m128 Taps(const float lanes[4]) { return _mm_load_ps(lanes); }

// sum over dx of taps[dx] * row[x + dx], four columns at x.
inline __m128 RowTaps(const float (*taps)[4], const float* row) {
  __m128 sum = _mm_mul_ps(Taps(taps[0]), LoadU(row - 2));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[1]), LoadU(row - 1)));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[2]), Load(row)));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[3]), LoadU(row + 1)));
  return _mm_add_ps(sum, _mm_mul_ps(Taps(taps[4]), LoadU(row + 2)));
}

// off = rhs - the taps of rows r - 2, r - 1, r + 1 and r + 2 over one channel, four columns at a
// time; the interior rows (symmetric in dy) add their rows in pairs first.
void OffRowSumsFourWide(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                        int width, RelaxationScratch& scratch) {
  float* __restrict off = scratch.offRow;
  if (cy == 2) {
    float* __restrict far = scratch.pairFar;
    float* __restrict near = scratch.pairNear;
    const float* __restrict r0 = rows[0];
    const float* __restrict r1 = rows[1];
    const float* __restrict r3 = rows[3];
    const float* __restrict r4 = rows[4];
    for (int x = 0; x < width; x += 4) {
      _mm_store_ps(far + x, _mm_add_ps(Load(r0 + x), Load(r4 + x)));
      _mm_store_ps(near + x, _mm_add_ps(Load(r1 + x), Load(r3 + x)));
    }
    // The pair rows are read two columns past either end: those lanes only reach edge columns.
    const float (*farTaps)[4] = stencil.interiorTaps[2][0];
    const float (*nearTaps)[4] = stencil.interiorTaps[2][1];
    for (int x = 0; x < width; x += 4) {
      __m128 sum = _mm_add_ps(RowTaps(farTaps, far + x), RowTaps(nearTaps, near + x));
      _mm_store_ps(off + x, _mm_sub_ps(Load(rhs + x), sum));
    }
  } else {
    for (int x = 0; x < width; x += 4) _mm_store_ps(off + x, Load(rhs + x));
    for (int dy = 0; dy < 5; dy++) {
      if (dy == 2 || !rows[dy]) continue;
      const float (*taps)[4] = stencil.interiorTaps[cy][dy];
      const float* __restrict row = rows[dy];
      for (int x = 0; x < width; x += 4) _mm_store_ps(off + x, _mm_sub_ps(Load(off + x), RowTaps(taps, row + x)));
    }
  }
}

// Splits four-block groups [firstGroup, groups) of a row into the residue planes; blocks past
// the row's end read as zero.
void SplitFourWide(const float* row, int width, float* const planes[4], int firstGroup, int groups) {
  int blocks = width / 4;
  for (int g = firstGroup; g < groups; g++) {
    __m128 v[4];
    for (int i = 0; i < 4; i++) {
      int block = 4 * g + i;
      v[i] = block < blocks ? Load(row + 4 * block) : _mm_setzero_ps();
    }
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (int q = 0; q < 4; q++) _mm_store_ps(planes[q] + 4 * g, v[q]);
  }
}

void JoinFourWide(float* const planes[4], float* row, int width, int firstGroup, int groups) {
  int blocks = width / 4;
  for (int g = firstGroup; g < groups; g++) {
    __m128 v[4];
    for (int q = 0; q < 4; q++) v[q] = Load(planes[q] + 4 * g);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (int i = 0; i < 4; i++) {
      int block = 4 * g + i;
      if (block < blocks) _mm_store_ps(row + 4 * block, v[i]);
    }
  }
}

void ResiduePassesFourWide(const RelaxationStencil& stencil, int cy, int width, const ResiduePlanes& planes) {
  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  const __m128 tapMinus2 = Taps(taps[0]), tapMinus1 = Taps(taps[1]), tapPlus1 = Taps(taps[3]),
               tapPlus2 = Taps(taps[4]);
  const __m128 reciprocal = Taps(stencil.interiorReciprocal[cy]);
  for (int p = 0; p < 4; p++) {
    const float* __restrict minus2 = planes.Neighbour(p - 2);
    const float* __restrict minus1 = planes.Neighbour(p - 1);
    const float* __restrict plus1 = planes.Neighbour(p + 1);
    const float* __restrict plus2 = planes.Neighbour(p + 2);
    float* __restrict target = planes.y[p];
    const float* __restrict offPlane = planes.off[p];
    for (int j = 0; j < planes.length; j += 4) {
      __m128 sum = _mm_mul_ps(tapMinus2, LoadU(minus2 + j));
      sum = _mm_add_ps(sum, _mm_mul_ps(tapMinus1, LoadU(minus1 + j)));
      sum = _mm_add_ps(sum, _mm_mul_ps(tapPlus1, LoadU(plus1 + j)));
      sum = _mm_add_ps(sum, _mm_mul_ps(tapPlus2, LoadU(plus2 + j)));
      _mm_store_ps(target + j, _mm_mul_ps(_mm_sub_ps(Load(offPlane + j), sum), reciprocal));
    }
    RelaxEdgeColumn(stencil, cy, p, width, planes);
  }
}

void ResidualColumnsFourWide(const float (*taps)[4], const float* off, const float* row, float* residual,
                             int width) {
  for (int x = 0; x < width; x += 4) _mm_store_ps(residual + x, _mm_sub_ps(Load(off + x), RowTaps(taps, row + x)));
}

double SquaresFourWide(const float* values, int count) {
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

// ---- Eight-wide kernels (AVX2 with FMA) ----

#define EIGHT_WIDE __attribute__((target("avx2,fma")))

EIGHT_WIDE inline __m256 Taps8(const float lanes[4]) {
  return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(lanes));
}

// Five taps of one row offset, each broadcast to eight lanes, held in registers through a loop.
struct RowTaps8Held {
  __m256 tap[5];
  EIGHT_WIDE explicit RowTaps8Held(const float (*taps)[4]) {
    for (int dx = 0; dx < 5; dx++) tap[dx] = Taps8(taps[dx]);
  }
  // sum + the taps over eight columns at row.
  EIGHT_WIDE __m256 Apply(const float* row, __m256 sum) const {
    sum = _mm256_fmadd_ps(tap[0], _mm256_loadu_ps(row - 2), sum);
    sum = _mm256_fmadd_ps(tap[1], _mm256_loadu_ps(row - 1), sum);
    sum = _mm256_fmadd_ps(tap[2], _mm256_loadu_ps(row), sum);
    sum = _mm256_fmadd_ps(tap[3], _mm256_loadu_ps(row + 1), sum);
    return _mm256_fmadd_ps(tap[4], _mm256_loadu_ps(row + 2), sum);
  }
};

// Columns the pair rows are formed ahead of the sums that read them, so both stay in the first-level cache.
constexpr int kPairChunk = 256;

// far = r0 + r4 and near = r1 + r3 over columns [from, to), eight at a time.
EIGHT_WIDE inline void PairSums8(const float* __restrict r0, const float* __restrict r1, const float* __restrict r3,
                                 const float* __restrict r4, float* __restrict far, float* __restrict near, int from,
                                 int to) {
  for (int x = from; x < to; x += 8) {
    _mm256_store_ps(far + x, _mm256_add_ps(_mm256_loadu_ps(r0 + x), _mm256_loadu_ps(r4 + x)));
    _mm256_store_ps(near + x, _mm256_add_ps(_mm256_loadu_ps(r1 + x), _mm256_loadu_ps(r3 + x)));
  }
}

// The off-row sums eight columns at a time; a last group of four columns takes the four-wide form.
EIGHT_WIDE void OffRowSumsEightWide(const RelaxationStencil& stencil, int cy, const float* const rows[5],
                                    const float* rhs, int width, RelaxationScratch& scratch) {
  float* __restrict off = scratch.offRow;
  const int end = width / 8 * 8;
  if (cy == 2) {
    float* __restrict far = scratch.pairFar;
    float* __restrict near = scratch.pairNear;
    const float* __restrict r0 = rows[0];
    const float* __restrict r1 = rows[1];
    const float* __restrict r3 = rows[3];
    const float* __restrict r4 = rows[4];
    const RowTaps8Held farTaps(stencil.interiorTaps[2][0]), nearTaps(stencil.interiorTaps[2][1]);
    // The sums at x read pairs up to x + 9: each chunk's pairs are formed one vector ahead.
    PairSums8(r0, r1, r3, r4, far, near, 0, std::min(8, end));
    int x = 0;
    for (int chunk = 0; chunk < end; chunk += kPairChunk) {
      int chunkEnd = std::min(chunk + kPairChunk, end);
      PairSums8(r0, r1, r3, r4, far, near, std::min(chunk + 8, end), std::min(chunkEnd + 8, end));
      for (x = chunk; x < chunkEnd; x += 8) {
        __m256 sum = farTaps.Apply(far + x, _mm256_setzero_ps());
        sum = nearTaps.Apply(near + x, sum);
        _mm256_store_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
      }
    }
    x = end;
    if (x < width) {
      _mm_store_ps(far + x, _mm_add_ps(_mm_load_ps(r0 + x), _mm_load_ps(r4 + x)));
      _mm_store_ps(near + x, _mm_add_ps(_mm_load_ps(r1 + x), _mm_load_ps(r3 + x)));
      if (x >= 8) {
        // The last whole vector read the pairs of these four columns before they were formed.
        int last = x - 8;
        __m256 sum = farTaps.Apply(far + last, _mm256_setzero_ps());
        sum = nearTaps.Apply(near + last, sum);
        _mm256_store_ps(off + last, _mm256_sub_ps(_mm256_loadu_ps(rhs + last), sum));
      }
      __m128 sum = _mm_add_ps(RowTaps(stencil.interiorTaps[2][0], far + x), RowTaps(stencil.interiorTaps[2][1], near + x));
      _mm_store_ps(off + x, _mm_sub_ps(_mm_load_ps(rhs + x), sum));
    }
    return;
  }
  const float* present[4];
  const float (*taps[4])[4];
  int count = 0;
  for (int dy = 0; dy < 5; dy++) {
    if (dy == 2 || !rows[dy]) continue;
    present[count] = rows[dy];
    taps[count++] = stencil.interiorTaps[cy][dy];
  }
  int x = 0;
  for (; x < end; x += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < count; k++) sum = RowTaps8Held(taps[k]).Apply(present[k] + x, sum);
    _mm256_store_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
  }
  if (x < width) {
    __m128 value = _mm_load_ps(rhs + x);
    for (int k = 0; k < count; k++) value = _mm_sub_ps(value, RowTaps(taps[k], present[k] + x));
    _mm_store_ps(off + x, value);
  }
}

// Blocks 8g .. 8g + 7 of a row as two 4 x 4 transposes in the two halves of the registers: the
// low halves take blocks 8g .. 8g + 3, the high halves blocks 8g + 4 .. 8g + 7.
EIGHT_WIDE inline void TransposeEightBlocks(__m256& v0, __m256& v1, __m256& v2, __m256& v3) {
  __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
  __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
  v0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  v1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  v2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  v3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

EIGHT_WIDE inline __m256 TwoBlocks(const float* row, int first, int second) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(row + 4 * first)), _mm_load_ps(row + 4 * second), 1);
}

// Splits the whole eight-block groups of a row; returns the first four-block group left over.
EIGHT_WIDE int SplitEightWide(const float* __restrict row, int width, float* const planes[4]) {
  const int octets = width / 32;
  float* __restrict plane0 = planes[0];
  float* __restrict plane1 = planes[1];
  float* __restrict plane2 = planes[2];
  float* __restrict plane3 = planes[3];
  for (int g = 0; g < octets; g++) {
    const int b = 8 * g;
    __m256 v0 = TwoBlocks(row, b, b + 4), v1 = TwoBlocks(row, b + 1, b + 5), v2 = TwoBlocks(row, b + 2, b + 6),
           v3 = TwoBlocks(row, b + 3, b + 7);
    TransposeEightBlocks(v0, v1, v2, v3);
    _mm256_store_ps(plane0 + b, v0);
    _mm256_store_ps(plane1 + b, v1);
    _mm256_store_ps(plane2 + b, v2);
    _mm256_store_ps(plane3 + b, v3);
  }
  return 2 * octets;
}

EIGHT_WIDE int JoinEightWide(float* const planes[4], float* __restrict row, int width) {
  const int octets = width / 32;
  const float* __restrict plane0 = planes[0];
  const float* __restrict plane1 = planes[1];
  const float* __restrict plane2 = planes[2];
  const float* __restrict plane3 = planes[3];
  for (int g = 0; g < octets; g++) {
    const int b = 8 * g;
    __m256 v0 = _mm256_load_ps(plane0 + b), v1 = _mm256_load_ps(plane1 + b), v2 = _mm256_load_ps(plane2 + b),
           v3 = _mm256_load_ps(plane3 + b);
    TransposeEightBlocks(v0, v1, v2, v3);
    const __m256 v[4] = {v0, v1, v2, v3};
    for (int i = 0; i < 4; i++) {
      _mm_store_ps(row + 4 * (b + i), _mm256_castps256_ps128(v[i]));
      _mm_store_ps(row + 4 * (b + 4 + i), _mm256_extractf128_ps(v[i], 1));
    }
  }
  return 2 * octets;
}

EIGHT_WIDE void ResiduePassesEightWide(const RelaxationStencil& stencil, int cy, int width,
                                       const ResiduePlanes& planes) {
  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  const __m256 tapMinus2 = Taps8(taps[0]), tapMinus1 = Taps8(taps[1]), tapPlus1 = Taps8(taps[3]),
               tapPlus2 = Taps8(taps[4]);
  const __m256 reciprocal = Taps8(stencil.interiorReciprocal[cy]);
  for (int p = 0; p < 4; p++) {
    const float* __restrict minus2 = planes.Neighbour(p - 2);
    const float* __restrict minus1 = planes.Neighbour(p - 1);
    const float* __restrict plus1 = planes.Neighbour(p + 1);
    const float* __restrict plus2 = planes.Neighbour(p + 2);
    float* __restrict target = planes.y[p];
    const float* __restrict offPlane = planes.off[p];
    for (int j = 0; j < planes.length; j += 8) {
      __m256 sum = _mm256_mul_ps(tapMinus2, _mm256_loadu_ps(minus2 + j));
      sum = _mm256_fmadd_ps(tapMinus1, _mm256_loadu_ps(minus1 + j), sum);
      sum = _mm256_fmadd_ps(tapPlus1, _mm256_loadu_ps(plus1 + j), sum);
      sum = _mm256_fmadd_ps(tapPlus2, _mm256_loadu_ps(plus2 + j), sum);
      _mm256_store_ps(target + j, _mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(offPlane + j), sum), reciprocal));
    }
    RelaxEdgeColumn(stencil, cy, p, width, planes);
  }
}

EIGHT_WIDE void ResidualColumnsEightWide(const float (*taps)[4], const float* __restrict off,
                                         const float* __restrict row, float* __restrict residual, int width) {
  const RowTaps8Held held(taps);
  int x = 0;
  for (; x + 8 <= width; x += 8)
    _mm256_storeu_ps(residual + x, _mm256_sub_ps(_mm256_load_ps(off + x), held.Apply(row + x, _mm256_setzero_ps())));
  if (x < width) _mm_store_ps(residual + x, _mm_sub_ps(_mm_load_ps(off + x), RowTaps(taps, row + x)));
}

EIGHT_WIDE double SquaresEightWide(const float* __restrict values, int count) {
  __m256d sum0 = _mm256_setzero_pd(), sum1 = _mm256_setzero_pd();
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256d low = _mm256_cvtps_pd(_mm_load_ps(values + x));
    __m256d high = _mm256_cvtps_pd(_mm_load_ps(values + x + 4));
    sum0 = _mm256_fmadd_pd(low, low, sum0);
    sum1 = _mm256_fmadd_pd(high, high, sum1);
  }
  if (x < count) {
    __m256d low = _mm256_cvtps_pd(_mm_load_ps(values + x));
    sum0 = _mm256_fmadd_pd(low, low, sum0);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(sum0, sum1));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

void OffRowSums(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs, int width,
                RelaxationScratch& scratch, bool eightWide) {
  if (eightWide) {
    OffRowSumsEightWide(stencil, cy, rows, rhs, width, scratch);
  } else {
    OffRowSumsFourWide(stencil, cy, rows, rhs, width, scratch);
  }
  EdgeOffRowSums(stencil, cy, rows, rhs, width, scratch.offRow);
}

}  // namespace

bool ChooseEightWideKernels(bool eightWide) {
  eightWideChosen = eightWide;
  return UseEightWide();
}

bool EightWideKernels() { return UseEightWide(); }

void RelaxRow(const RelaxationStencil& stencil, int cy, float* const rows[5], const float* rhs, int width,
              RelaxationScratch& scratch) {
  const bool eightWide = UseEightWide();
  OffRowSums(stencil, cy, rows, rhs, width, scratch, eightWide);
  ResiduePlanes planes(scratch);
  if (eightWide) {
    int first = SplitEightWide(rows[2], width, planes.y);
    SplitFourWide(rows[2], width, planes.y, first, scratch.groups);
    first = SplitEightWide(scratch.offRow, width, planes.off);
    SplitFourWide(scratch.offRow, width, planes.off, first, scratch.groups);
    ResiduePassesEightWide(stencil, cy, width, planes);
    first = JoinEightWide(planes.y, rows[2], width);
    JoinFourWide(planes.y, rows[2], width, first, scratch.groups);
  } else {
    SplitFourWide(rows[2], width, planes.y, 0, scratch.groups);
    SplitFourWide(scratch.offRow, width, planes.off, 0, scratch.groups);
    ResiduePassesFourWide(stencil, cy, width, planes);
    JoinFourWide(planes.y, rows[2], width, 0, scratch.groups);
  }
}

void ResidualRow(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                 float* residual, int width, RelaxationScratch& scratch, double& rhsSquares,
                 double& residualSquares) {
  const bool eightWide = UseEightWide();
  OffRowSums(stencil, cy, rows, rhs, width, scratch, eightWide);
  const float* off = scratch.offRow;
  const float* row = rows[2];
  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  if (eightWide) {
    ResidualColumnsEightWide(taps, off, row, residual, width);
  } else {
    ResidualColumnsFourWide(taps, off, row, residual, width);
  }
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
  rhsSquares += eightWide ? SquaresEightWide(rhs, width) : SquaresFourWide(rhs, width);
  residualSquares += eightWide ? SquaresEightWide(residual, width) : SquaresFourWide(residual, width);
}
