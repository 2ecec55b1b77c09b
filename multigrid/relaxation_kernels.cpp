// Vector kernels of a level's relaxation: Gauss-Seidel row relaxation and residual rows.
#include "multigrid/relaxation_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fem/case_tables.h"
#include "multigrid/vector_support.h"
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
  const float(&interior)[5][5] = table[2][2];
  packed.interiorMirrored = true;
  for (int dy : {0, 1})
    for (int dx : {0, 1})
      packed.interiorMirrored = packed.interiorMirrored && interior[dy][dx] == interior[dy][4 - dx] &&
                                interior[dy][dx] == interior[4 - dy][dx] && interior[dy][dx] == interior[4 - dy][4 - dx];
  packed.interiorMirrored = packed.interiorMirrored && interior[0][2] == interior[4][2] && interior[1][2] == interior[3][2];
  for (int cy = 0; cy < 5; cy++) {
    for (int dy = 0; dy < 5; dy++)
      for (int dx = 0; dx < 5; dx++)
        for (int lane = 0; lane < 4; lane++) packed.interiorTaps[cy][dy][dx][lane] = table[cy][2][dy][dx];
    // The interior centre is 1 by construction, so interior rows at interior columns take no
    // multiplication: a reciprocal of exactly 1 (the rounded one is 1 - 2^-24) says so.
    for (int lane = 0; lane < 4; lane++)
      packed.interiorReciprocal[cy][lane] = cy == 2 ? 1.0f : normalized.reciprocal[cy][2];
    for (int cx = 0; cx < 5; cx++) {
      packed.reciprocal[cy][cx] = cy == 2 && cx == 2 ? 1.0f : normalized.reciprocal[cy][cx];
      for (int dy = 0; dy < 5; dy++)
        for (int dx = 0; dx < 5; dx++) packed.taps[cy][cx][dy][dx] = table[cy][cx][dy][dx];
    }
  }
}

namespace {
// Columns of a residual row widened to double at a time.
constexpr int kResidualChunk = 256;
}  // namespace

void RelaxationScratch::Allocate(int width) {
  Free();
  int blocks = (width + 3) / 4;
  // An even number of four-block groups, so that a plane is a whole number of eight-float vectors.
  groups = (blocks + 7) / 8 * 2;
  // Each plane has eight floats before and after it for the neighbour loads of its end lanes, and
  // starts 32-byte aligned.
  planeStride = groups * 4 + 16;
  auto allocateDoubles = [](size_t count) {
    double* block = static_cast<double*>(aligned_alloc(64, (count * sizeof(double) + 63) / 64 * 64));
    if (!block) FatalError("Failed to allocate\n");
    return block;
  };
  exactRow = allocateDoubles(static_cast<size_t>(width));
  widenedRows = allocateDoubles(static_cast<size_t>(5) * (kResidualChunk + 8));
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
  free(exactRow);
  free(widenedRows);
  exactRow = widenedRows = nullptr;
  pairFar = pairNear = offRow = planes = nullptr;
  planeStride = groups = 0;
}

namespace {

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

// Rows of other channels lie right before and after a channel's row in a window, and other
// threads write them: vector loads reach two columns past the loaded columns, so the first and
// last four columns of the rows that are read in place are computed one by one with bounds.
constexpr int kOuterColumns = 4;

// A row is relaxed in chunks of this many residue-plane entries (four columns each), so that its
// scratch rows stay in the first-level cache however wide the level is. A multiple of 8.
constexpr int kChunkEntries = 128;

// Off-row sum of one column with the taps of its own case, columns off the row skipped (taken
// across the wrap on a periodic row).
inline float ColumnOffRowSum(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                             int width, int column, bool periodic) {
  int cx = BoundaryCase(column, width);
  float value = rhs[column];
  for (int dy = 0; dy < 5; dy++) {
    if (dy == 2 || !rows[dy]) continue;
    for (int dx = 0; dx < 5; dx++) {
      int x = RowColumn(column + dx - 2, width, periodic);
      if (x >= 0) value -= stencil.taps[cy][cx][dy][dx] * rows[dy][x];
    }
  }
  return value;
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

// The four-wide kernels also finish the rows of the eight-wide ones: inlined there, they are
// encoded in the same instruction set as their caller, without a change of vector state.
#define FOUR_WIDE inline __attribute__((always_inline))

FOUR_WIDE __m128 Load(const float* p) { return _mm_load_ps(p); }
FOUR_WIDE __m128 LoadU(const float* p) { return _mm_loadu_ps(p); }
FOUR_WIDE __m128 Taps(const float lanes[4]) { return _mm_load_ps(lanes); }

// sum over dx of taps[dx] * row[x + dx], four columns at x.
FOUR_WIDE __m128 RowTaps(const float (*taps)[4], const float* row) {
  __m128 sum = _mm_mul_ps(Taps(taps[0]), LoadU(row - 2));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[1]), LoadU(row - 1)));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[2]), Load(row)));
  sum = _mm_add_ps(sum, _mm_mul_ps(Taps(taps[3]), LoadU(row + 1)));
  return _mm_add_ps(sum, _mm_mul_ps(Taps(taps[4]), LoadU(row + 2)));
}

// far = r0 + r4 and near = r1 + r3 over columns [from, to).
FOUR_WIDE void PairSumsFourWide(const float* __restrict r0, const float* __restrict r1,
                                const float* __restrict r3, const float* __restrict r4, float* __restrict far,
                                float* __restrict near, int from, int to) {
  for (int x = from; x < to; x += 4) {
    _mm_store_ps(far + x, _mm_add_ps(Load(r0 + x), Load(r4 + x)));
    _mm_store_ps(near + x, _mm_add_ps(Load(r1 + x), Load(r3 + x)));
  }
}

// off = rhs - the taps of rows r - 2, r - 1, r + 1 and r + 2 over columns [from, to) of one channel.
// Interior rows read the pair rows, which must hold [from - 4, to + 4); other rows are read in place.
FOUR_WIDE void OffRowSumsFourWide(const RelaxationStencil& stencil, int cy, const float* const rows[5],
                                  const float* rhs, const RelaxationScratch& scratch, int from, int to) {
  float* __restrict off = scratch.offRow;
  if (cy == 2) {
    const float (*farTaps)[4] = stencil.interiorTaps[2][0];
    const float (*nearTaps)[4] = stencil.interiorTaps[2][1];
    for (int x = from; x < to; x += 4) {
      __m128 sum = _mm_add_ps(RowTaps(farTaps, scratch.pairFar + x), RowTaps(nearTaps, scratch.pairNear + x));
      _mm_store_ps(off + x, _mm_sub_ps(Load(rhs + x), sum));
    }
    return;
  }
  for (int x = from; x < to; x += 4) _mm_store_ps(off + x, Load(rhs + x));
  for (int dy = 0; dy < 5; dy++) {
    if (dy == 2 || !rows[dy]) continue;
    const float (*taps)[4] = stencil.interiorTaps[cy][dy];
    const float* __restrict row = rows[dy];
    for (int x = from; x < to; x += 4) _mm_store_ps(off + x, _mm_sub_ps(Load(off + x), RowTaps(taps, row + x)));
  }
}

// Plane entries [begin, end) (multiples of 4) from the row's columns; blocks past the row's end read as zero.
FOUR_WIDE void SplitFourWide(const float* row, int width, float* const planes[4], int begin, int end) {
  int blocks = width / 4;
  for (int j = begin; j < end; j += 4) {
    __m128 v[4];
    for (int i = 0; i < 4; i++) v[i] = j + i < blocks ? Load(row + 4 * (j + i)) : _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (int q = 0; q < 4; q++) _mm_store_ps(planes[q] + j, v[q]);
  }
}

FOUR_WIDE void JoinFourWide(float* const planes[4], float* row, int width, int begin, int end) {
  int blocks = width / 4;
  for (int j = begin; j < end; j += 4) {
    __m128 v[4];
    for (int q = 0; q < 4; q++) v[q] = Load(planes[q] + j);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (int i = 0; i < 4; i++)
      if (j + i < blocks) _mm_store_ps(row + 4 * (j + i), v[i]);
  }
}

// Pass p of the in-row sweep over plane entries [begin, end).
FOUR_WIDE void ResiduePassFourWide(const RelaxationStencil& stencil, int cy, int p, const ResiduePlanes& planes,
                                   int begin, int end) {
  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  const __m128 tapMinus2 = Taps(taps[0]), tapMinus1 = Taps(taps[1]), tapPlus1 = Taps(taps[3]),
               tapPlus2 = Taps(taps[4]);
  const __m128 reciprocal = Taps(stencil.interiorReciprocal[cy]);
  const float* __restrict minus2 = planes.Neighbour(p - 2);
  const float* __restrict minus1 = planes.Neighbour(p - 1);
  const float* __restrict plus1 = planes.Neighbour(p + 1);
  const float* __restrict plus2 = planes.Neighbour(p + 2);
  float* __restrict target = planes.y[p];
  const float* __restrict offPlane = planes.off[p];
  for (int j = begin; j < end; j += 4) {
    __m128 sum = _mm_mul_ps(tapMinus2, LoadU(minus2 + j));
    sum = _mm_add_ps(sum, _mm_mul_ps(tapMinus1, LoadU(minus1 + j)));
    sum = _mm_add_ps(sum, _mm_mul_ps(tapPlus1, LoadU(plus1 + j)));
    sum = _mm_add_ps(sum, _mm_mul_ps(tapPlus2, LoadU(plus2 + j)));
    _mm_store_ps(target + j, _mm_mul_ps(_mm_sub_ps(Load(offPlane + j), sum), reciprocal));
  }
}

// ---- Eight-wide kernels (AVX2 with FMA) ----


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

// Pair rows over [from, to), eight columns at a time and a last four.
EIGHT_WIDE void PairSumsEightWide(const float* __restrict r0, const float* __restrict r1, const float* __restrict r3,
                                  const float* __restrict r4, float* __restrict far, float* __restrict near, int from,
                                  int to) {
  int x = from;
  for (; x + 8 <= to; x += 8) {
    _mm256_storeu_ps(far + x, _mm256_add_ps(_mm256_loadu_ps(r0 + x), _mm256_loadu_ps(r4 + x)));
    _mm256_storeu_ps(near + x, _mm256_add_ps(_mm256_loadu_ps(r1 + x), _mm256_loadu_ps(r3 + x)));
  }
  if (x < to) {
    _mm_store_ps(far + x, _mm_add_ps(_mm_load_ps(r0 + x), _mm_load_ps(r4 + x)));
    _mm_store_ps(near + x, _mm_add_ps(_mm_load_ps(r1 + x), _mm_load_ps(r3 + x)));
  }
}

// The off-row sums over [from, to) eight columns at a time, a last four in the four-wide form.
EIGHT_WIDE void OffRowSumsEightWide(const RelaxationStencil& stencil, int cy, const float* const rows[5],
                                    const float* rhs, const RelaxationScratch& scratch, int from, int to) {
  float* __restrict off = scratch.offRow;
  int x = from;
  if (cy == 2) {
    const float* __restrict far = scratch.pairFar;
    const float* __restrict near = scratch.pairNear;
    const float (*farLanes)[4] = stencil.interiorTaps[2][0];
    const float (*nearLanes)[4] = stencil.interiorTaps[2][1];
    if (farLanes[0][0] == farLanes[4][0] && farLanes[1][0] == farLanes[3][0] && nearLanes[0][0] == nearLanes[4][0] &&
        nearLanes[1][0] == nearLanes[3][0]) {
      // The interior taps are symmetric in dx as well: columns x - d and x + d are added first,
      // which trades two multiply-adds of each row for additions on the other ports.
      const __m256 far0 = Taps8(farLanes[0]), far1 = Taps8(farLanes[1]), far2 = Taps8(farLanes[2]);
      const __m256 near0 = Taps8(nearLanes[0]), near1 = Taps8(nearLanes[1]), near2 = Taps8(nearLanes[2]);
      for (; x + 8 <= to; x += 8) {
        const float* f = far + x;
        const float* n = near + x;
        __m256 sum = _mm256_mul_ps(far0, _mm256_add_ps(_mm256_loadu_ps(f - 2), _mm256_loadu_ps(f + 2)));
        sum = _mm256_fmadd_ps(far1, _mm256_add_ps(_mm256_loadu_ps(f - 1), _mm256_loadu_ps(f + 1)), sum);
        sum = _mm256_fmadd_ps(far2, _mm256_loadu_ps(f), sum);
        sum = _mm256_fmadd_ps(near0, _mm256_add_ps(_mm256_loadu_ps(n - 2), _mm256_loadu_ps(n + 2)), sum);
        sum = _mm256_fmadd_ps(near1, _mm256_add_ps(_mm256_loadu_ps(n - 1), _mm256_loadu_ps(n + 1)), sum);
        sum = _mm256_fmadd_ps(near2, _mm256_loadu_ps(n), sum);
        _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
      }
    } else {
      const RowTaps8Held farTaps(farLanes), nearTaps(nearLanes);
      for (; x + 8 <= to; x += 8) {
        __m256 sum = farTaps.Apply(far + x, _mm256_setzero_ps());
        sum = nearTaps.Apply(near + x, sum);
        _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
      }
    }
  } else {
    const float* present[4];
    const float (*taps[4])[4];
    int count = 0;
    for (int dy = 0; dy < 5; dy++) {
      if (dy == 2 || !rows[dy]) continue;
      present[count] = rows[dy];
      taps[count++] = stencil.interiorTaps[cy][dy];
    }
    for (; x + 8 <= to; x += 8) {
      __m256 sum = _mm256_setzero_ps();
      for (int k = 0; k < count; k++) sum = RowTaps8Held(taps[k]).Apply(present[k] + x, sum);
      _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), sum));
    }
  }
  if (x < to) OffRowSumsFourWide(stencil, cy, rows, rhs, scratch, x, to);
}

// Interior rows whose taps are symmetric in dx, in two steps that read each row once. With
// far = row(r - 2) + row(r + 2) and near = row(r - 1) + row(r + 1), the off-row sum of column x is
//   rhs - (t0[2] far + t1[2] near)(x) - (w1(x - 1) + w1(x + 1)) - (w2(x - 2) + w2(x + 2)),
// where w1 = t0[1] far + t1[1] near and w2 = t0[0] far + t1[0] near (t0, t1: the taps of rows
// r -+ 2 and r -+ 1). The first step forms w2 (in pairFar), w1 (in pairNear) and the first two
// terms (in offRow) over [from, to); the second adds the neighbours' weighted pairs over
// [from, to), which needs the weighted pairs of [from - 4, to + 4).
struct WeightedPairTaps {
  __m256 far[3], near[3];
  EIGHT_WIDE explicit WeightedPairTaps(const RelaxationStencil& stencil) {
    for (int d = 0; d < 3; d++) {
      far[d] = Taps8(stencil.interiorTaps[2][0][d]);
      near[d] = Taps8(stencil.interiorTaps[2][1][d]);
    }
  }
};

EIGHT_WIDE inline __m128 Low(__m256 v) { return _mm256_castps256_ps128(v); }

EIGHT_WIDE void WeightedPairsEightWide(const RelaxationStencil& stencil, const float* const rows[5],
                                       const float* rhs, const RelaxationScratch& scratch, int from, int to) {
  const WeightedPairTaps t(stencil);
  const float* __restrict r0 = rows[0];
  const float* __restrict r1 = rows[1];
  const float* __restrict r3 = rows[3];
  const float* __restrict r4 = rows[4];
  float* __restrict w2 = scratch.pairFar;
  float* __restrict w1 = scratch.pairNear;
  float* __restrict off = scratch.offRow;
  int x = from;
  for (; x + 8 <= to; x += 8) {
    const __m256 far = _mm256_add_ps(_mm256_loadu_ps(r0 + x), _mm256_loadu_ps(r4 + x));
    const __m256 near = _mm256_add_ps(_mm256_loadu_ps(r1 + x), _mm256_loadu_ps(r3 + x));
    _mm256_storeu_ps(w2 + x, _mm256_fmadd_ps(t.near[0], near, _mm256_mul_ps(t.far[0], far)));
    _mm256_storeu_ps(w1 + x, _mm256_fmadd_ps(t.near[1], near, _mm256_mul_ps(t.far[1], far)));
    const __m256 centre = _mm256_fmadd_ps(t.near[2], near, _mm256_mul_ps(t.far[2], far));
    _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(rhs + x), centre));
  }
  if (x < to) {
    const __m128 far = _mm_add_ps(_mm_load_ps(r0 + x), _mm_load_ps(r4 + x));
    const __m128 near = _mm_add_ps(_mm_load_ps(r1 + x), _mm_load_ps(r3 + x));
    _mm_store_ps(w2 + x, _mm_fmadd_ps(Low(t.near[0]), near, _mm_mul_ps(Low(t.far[0]), far)));
    _mm_store_ps(w1 + x, _mm_fmadd_ps(Low(t.near[1]), near, _mm_mul_ps(Low(t.far[1]), far)));
    const __m128 centre = _mm_fmadd_ps(Low(t.near[2]), near, _mm_mul_ps(Low(t.far[2]), far));
    _mm_store_ps(off + x, _mm_sub_ps(_mm_load_ps(rhs + x), centre));
  }
}

EIGHT_WIDE void WeightedOffRowSumsEightWide(const RelaxationScratch& scratch, int from, int to) {
  const float* __restrict w2 = scratch.pairFar;
  const float* __restrict w1 = scratch.pairNear;
  float* __restrict off = scratch.offRow;
  int x = from;
  for (; x + 8 <= to; x += 8) {
    const __m256 ones = _mm256_add_ps(_mm256_loadu_ps(w1 + x - 1), _mm256_loadu_ps(w1 + x + 1));
    const __m256 twos = _mm256_add_ps(_mm256_loadu_ps(w2 + x - 2), _mm256_loadu_ps(w2 + x + 2));
    _mm256_storeu_ps(off + x, _mm256_sub_ps(_mm256_loadu_ps(off + x), _mm256_add_ps(ones, twos)));
  }
  if (x < to) {
    const __m128 ones = _mm_add_ps(_mm_loadu_ps(w1 + x - 1), _mm_loadu_ps(w1 + x + 1));
    const __m128 twos = _mm_add_ps(_mm_loadu_ps(w2 + x - 2), _mm_loadu_ps(w2 + x + 2));
    _mm_store_ps(off + x, _mm_sub_ps(_mm_load_ps(off + x), _mm_add_ps(ones, twos)));
  }
}

// Blocks b .. b + 7 of a row as two 4 x 4 transposes in the two halves of the registers: the low
// halves take blocks b .. b + 3, the high halves blocks b + 4 .. b + 7.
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

// Plane entries [begin, end) (multiples of 8); eight whole blocks at a time while the row has them.
EIGHT_WIDE void SplitEightWide(const float* __restrict row, int width, float* const planes[4], int begin, int end) {
  const int blocks = width / 4;
  float* __restrict plane0 = planes[0];
  float* __restrict plane1 = planes[1];
  float* __restrict plane2 = planes[2];
  float* __restrict plane3 = planes[3];
  int b = begin;
  for (; b < end && b + 8 <= blocks; b += 8) {
    __m256 v0 = TwoBlocks(row, b, b + 4), v1 = TwoBlocks(row, b + 1, b + 5), v2 = TwoBlocks(row, b + 2, b + 6),
           v3 = TwoBlocks(row, b + 3, b + 7);
    TransposeEightBlocks(v0, v1, v2, v3);
    _mm256_store_ps(plane0 + b, v0);
    _mm256_store_ps(plane1 + b, v1);
    _mm256_store_ps(plane2 + b, v2);
    _mm256_store_ps(plane3 + b, v3);
  }
  if (b < end) SplitFourWide(row, width, planes, b, end);
}

// WeightedOffRowSumsEightWide over plane entries [begin, end) (multiples of 8) stored straight into
// the off planes, eight blocks (32 columns) at a time while the row has them, as SplitEightWide
// would split them; returns the first entry not done.
EIGHT_WIDE int WeightedOffRowPlanesEightWide(const RelaxationScratch& scratch, float* const planes[4], int begin,
                                             int end, int blocks) {
  const float* __restrict w2 = scratch.pairFar;
  const float* __restrict w1 = scratch.pairNear;
  const float* __restrict off = scratch.offRow;
  int b = begin;
  for (; b < end && b + 8 <= blocks; b += 8) {
    __m256 v[4];
    for (int k = 0; k < 4; k++) {
      const int x = 4 * b + 8 * k;
      const __m256 ones = _mm256_add_ps(_mm256_loadu_ps(w1 + x - 1), _mm256_loadu_ps(w1 + x + 1));
      const __m256 twos = _mm256_add_ps(_mm256_loadu_ps(w2 + x - 2), _mm256_loadu_ps(w2 + x + 2));
      v[k] = _mm256_sub_ps(_mm256_loadu_ps(off + x), _mm256_add_ps(ones, twos));
    }
    // Blocks b and b + 4, b + 1 and b + 5, ... in the two halves, as TwoBlocks loads them.
    __m256 v0 = _mm256_permute2f128_ps(v[0], v[2], 0x20), v1 = _mm256_permute2f128_ps(v[0], v[2], 0x31);
    __m256 v2 = _mm256_permute2f128_ps(v[1], v[3], 0x20), v3 = _mm256_permute2f128_ps(v[1], v[3], 0x31);
    TransposeEightBlocks(v0, v1, v2, v3);
    _mm256_store_ps(planes[0] + b, v0);
    _mm256_store_ps(planes[1] + b, v1);
    _mm256_store_ps(planes[2] + b, v2);
    _mm256_store_ps(planes[3] + b, v3);
  }
  return b;
}

EIGHT_WIDE void JoinEightWide(float* const planes[4], float* __restrict row, int width, int begin, int end) {
  const int blocks = width / 4;
  const float* __restrict plane0 = planes[0];
  const float* __restrict plane1 = planes[1];
  const float* __restrict plane2 = planes[2];
  const float* __restrict plane3 = planes[3];
  int b = begin;
  for (; b < end && b + 8 <= blocks; b += 8) {
    __m256 v0 = _mm256_load_ps(plane0 + b), v1 = _mm256_load_ps(plane1 + b), v2 = _mm256_load_ps(plane2 + b),
           v3 = _mm256_load_ps(plane3 + b);
    TransposeEightBlocks(v0, v1, v2, v3);
    const __m256 v[4] = {v0, v1, v2, v3};
    for (int i = 0; i < 4; i++) {
      _mm_store_ps(row + 4 * (b + i), _mm256_castps256_ps128(v[i]));
      _mm_store_ps(row + 4 * (b + 4 + i), _mm256_extractf128_ps(v[i], 1));
    }
  }
  if (b < end) JoinFourWide(planes, row, width, b, end);
}

EIGHT_WIDE void ResiduePassEightWide(const RelaxationStencil& stencil, int cy, int p, const ResiduePlanes& planes,
                                     int begin, int end) {
  const float (*taps)[4] = stencil.interiorTaps[cy][2];
  const __m256 tapMinus2 = Taps8(taps[0]), tapMinus1 = Taps8(taps[1]), tapPlus1 = Taps8(taps[3]),
               tapPlus2 = Taps8(taps[4]);
  const __m256 reciprocal = Taps8(stencil.interiorReciprocal[cy]);
  const float* __restrict minus2 = planes.Neighbour(p - 2);
  const float* __restrict minus1 = planes.Neighbour(p - 1);
  const float* __restrict plus1 = planes.Neighbour(p + 1);
  const float* __restrict plus2 = planes.Neighbour(p + 2);
  float* __restrict target = planes.y[p];
  const float* __restrict offPlane = planes.off[p];
  for (int j = begin; j < end; j += 8) {
    __m256 sum = _mm256_mul_ps(tapMinus2, _mm256_loadu_ps(minus2 + j));
    sum = _mm256_fmadd_ps(tapMinus1, _mm256_loadu_ps(minus1 + j), sum);
    sum = _mm256_fmadd_ps(tapPlus1, _mm256_loadu_ps(plus1 + j), sum);
    sum = _mm256_fmadd_ps(tapPlus2, _mm256_loadu_ps(plus2 + j), sum);
    _mm256_store_ps(target + j, _mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(offPlane + j), sum), reciprocal));
  }
}


// ---- The row operations, chunk by chunk, in the kernels of the chosen width ----

class RowKernels {
 public:
  RowKernels(const RelaxationStencil& stencil, int cy, const float* const rows[5], const float* rhs, int width,
             RelaxationScratch& scratch, bool periodic)
      : stencil(stencil),
        cy(cy),
        rows(rows),
        rhs(rhs),
        width(width),
        span(periodic ? (width + 3) / 4 * 4 : width),
        periodic(periodic),
        scratch(scratch),
        eightWide(EightWideKernels()),
        weighted(eightWide && cy == 2 && stencil.interiorMirrored) {}

  // The off planes of entries [begin, end): the off-row sums of their columns split by residue.
  // Interior rows of mirrored taps are summed straight into the planes where they can be.
  void OffRowPlanes(const ResiduePlanes& planes, int begin, int end) {
    const int from = std::min(4 * begin, span), to = std::min(4 * end, span);
    if (!weighted) {
      OffRowSums(from, to);
      Split(scratch.offRow, planes.off, begin, end);
      return;
    }
    if (from < to) Pairs(from, to);
    const int fused = WeightedOffRowPlanesEightWide(scratch, planes.off, begin, end, span / 4);
    if (fused < end) {
      WeightedOffRowSumsEightWide(scratch, std::min(4 * fused, to), to);
      Split(scratch.offRow, planes.off, fused, end);
    }
    if (periodic) return;
    // The two edge columns of either end take their own taps.
    auto edge = [&](int column) {
      planes.off[column & 3][column >> 2] = ColumnOffRowSum(stencil, cy, rows, rhs, width, column, periodic);
    };
    const int reach = 2;
    for (int column = from; column < std::min(to, reach); column++) edge(column);
    for (int column = std::max(from, std::max(width - reach, reach)); column < to; column++) edge(column);
  }

  // The pair rows of an interior row for the off-row sums over [from, to): the pairs reach two
  // columns past the sums, so the next four columns are formed now, the four before were formed
  // with the chunk before.
  void Pairs(int from, int to) {
    int pairsFrom = from == 0 ? 0 : from + 4, pairsTo = std::min(to + 4, span);
    if (pairsFrom < pairsTo) {
      if (weighted) {
        WeightedPairsEightWide(stencil, rows, rhs, scratch, pairsFrom, pairsTo);
      } else if (eightWide) {
        PairSumsEightWide(rows[0], rows[1], rows[3], rows[4], scratch.pairFar, scratch.pairNear, pairsFrom, pairsTo);
      } else {
        PairSumsFourWide(rows[0], rows[1], rows[3], rows[4], scratch.pairFar, scratch.pairNear, pairsFrom, pairsTo);
      }
    }
    // A periodic row's pairs continue across the wrap: two columns before column 0 and two past
    // the last column, so that the vector sums hold at every column of the row.
    if (periodic && from == 0)
      for (int column : {-2, -1}) Pair(column, width + column);
    if (periodic && pairsTo == span)
      for (int column : {width, width + 1}) Pair(column, column - width);
  }

  // scratch.offRow over columns [from, to), multiples of 4.
  void OffRowSums(int from, int to) {
    if (from >= to) return;
    int vectorFrom = from, vectorTo = to;
    if (cy == 2) {
      Pairs(from, to);
    } else {
      // Rows read in place: the vector loads stay two columns inside the row's ends.
      const int end = periodic ? (width - 2) / 4 * 4 : width - kOuterColumns;
      vectorFrom = std::max(from, kOuterColumns);
      vectorTo = std::min(to, end);
      for (int column = from; column < std::min(to, vectorFrom); column++) OneOffRowSum(column);
      for (int column = std::max(from, std::max(vectorTo, vectorFrom)); column < to; column++) OneOffRowSum(column);
    }
    if (vectorFrom < vectorTo) {
      if (weighted) {
        WeightedOffRowSumsEightWide(scratch, vectorFrom, vectorTo);
      } else if (eightWide) {
        OffRowSumsEightWide(stencil, cy, rows, rhs, scratch, vectorFrom, vectorTo);
      } else {
        OffRowSumsFourWide(stencil, cy, rows, rhs, scratch, vectorFrom, vectorTo);
      }
    }
    if (cy != 2 || periodic) return;
    // Interior rows need their own taps only at the two edge columns of either end.
    const int reach = 2;
    for (int column = from; column < std::min(to, reach); column++) OneOffRowSum(column);
    for (int column = std::max(from, std::max(width - reach, reach)); column < to; column++) OneOffRowSum(column);
  }

  void Split(const float* row, float* const planes[4], int begin, int end) {
    if (eightWide) {
      SplitEightWide(row, span, planes, begin, end);
    } else {
      SplitFourWide(row, span, planes, begin, end);
    }
  }

  void Join(float* const planes[4], float* row, int begin, int end) {
    if (eightWide) {
      JoinEightWide(planes, row, span, begin, end);
    } else {
      JoinFourWide(planes, row, span, begin, end);
    }
  }

  // Pass p over entries [begin, end), then the edge column of residue p if it lies there. A
  // periodic row has no edge columns: its two columns before column 0 and two past the last
  // (`ghosts`) are first given the current values of the columns they stand for.
  void Pass(int p, const ResiduePlanes& planes, int begin, int end, int splitEntries) {
    if (periodic) SetGhostColumns(planes, splitEntries);
    if (eightWide) {
      ResiduePassEightWide(stencil, cy, p, planes, begin, end);
    } else {
      ResiduePassFourWide(stencil, cy, p, planes, begin, end);
    }
    if (periodic) return;
    int entry = EdgeColumn(p, width) >> 2;
    if (entry >= begin && entry < end) RelaxEdgeColumn(stencil, cy, p, width, planes);
  }

  // A periodic row's columns past its end, in its last vector, are no unknowns: they stay zero.
  void ClearPastEnd(float* row) const {
    for (int column = width; column < span; column++) row[column] = 0;
  }

 private:
  void OneOffRowSum(int column) {
    scratch.offRow[column] = column < width ? ColumnOffRowSum(stencil, cy, rows, rhs, width, column, periodic) : 0.0f;
  }
  void Pair(int at, int column) {
    const float far = rows[0][column] + rows[4][column], near = rows[1][column] + rows[3][column];
    if (weighted) {
      // As the vector kernel forms them: the far product rounded, the near one fused.
      const float (*t)[5][4] = stencil.interiorTaps[2];
      scratch.pairFar[at] = std::fma(t[1][0][0], near, t[0][0][0] * far);
      scratch.pairNear[at] = std::fma(t[1][1][0], near, t[0][1][0] * far);
      return;
    }
    scratch.pairFar[at] = far;
    scratch.pairNear[at] = near;
  }
  // Columns -2, -1, width and width + 1 of the planes: the values of columns width - 2, width - 1,
  // 0 and 1 now, from the planes where their entries are split already, else from the row.
  void SetGhostColumns(const ResiduePlanes& planes, int splitEntries) const {
    auto current = [&](int column) {
      return (column >> 2) < splitEntries ? planes.y[column & 3][column >> 2] : rows[2][column];
    };
    planes.y[2][-1] = current(width - 2);
    planes.y[3][-1] = current(width - 1);
    for (int column : {width, width + 1}) planes.y[column & 3][column >> 2] = current(column - width);
  }

  const RelaxationStencil& stencil;
  int cy;
  const float* const* rows;
  const float* rhs;
  int width;
  // The columns the vector kernels run over: the row, and on a periodic row the rest of its last
  // four-float vector (columns whose values nothing on the row reads).
  int span;
  bool periodic;
  RelaxationScratch& scratch;
  bool eightWide;
  bool weighted;  // interior rows of mirrored taps, eight-wide: the pair rows hold weighted pairs
};

}  // namespace


// The in-row sweep runs chunk by chunk with its last two passes one chunk behind the first two:
// passes 0 and 1 of a column read only columns that passes 2 and 3 have not reached yet, and
// passes 2 and 3 read the next chunk's columns of residues 0 and 1 only after passes 0 and 1
// have given them their new values. Every column thus sees exactly what the whole-row passes
// would show it, and the result is the same to the bit.
void RelaxRow(const RelaxationStencil& stencil, int cy, float* const rows[5], const float* rhs, int width,
              RelaxationScratch& scratch, bool periodic) {
  RowKernels kernels(stencil, cy, rows, rhs, width, scratch, periodic);
  ResiduePlanes planes(scratch);
  int splitEntries = 0;
  for (int begin = 0, previous = -1;; previous = begin, begin += kChunkEntries) {
    if (begin < planes.length) {
      int end = std::min(begin + kChunkEntries, planes.length);
      kernels.OffRowPlanes(planes, begin, end);
      kernels.Split(rows[2], planes.y, begin, end);
      splitEntries = end;
      kernels.Pass(0, planes, begin, end, splitEntries);
      kernels.Pass(1, planes, begin, end, splitEntries);
    }
    if (previous >= 0) {
      int end = std::min(previous + kChunkEntries, planes.length);
      kernels.Pass(2, planes, previous, end, splitEntries);
      kernels.Pass(3, planes, previous, end, splitEntries);
      kernels.Join(planes.y, rows[2], previous, end);
    }
    if (begin >= planes.length) break;
  }
  if (periodic) kernels.ClearPastEnd(rows[2]);
}

// The same chunks over the part's entries. The entry of columns to .. to + 3 (`last`) takes passes 0
// and 1 only, from the old values of its columns 1 to 3: its column 0 is formed, not read. The
// off-row sums run on to a whole eight-entry vector past it, so that every column's sum is formed
// by the same vector form as in the whole row, and the passes over scratch entries that nothing
// then reads.
void RelaxRowColumns(const RelaxationStencil& stencil, int cy, float* const rows[5], const float* rhs, int width,
                     RelaxationScratch& scratch, int from, int to, const float before[5]) {
  if (cy != 2 || from % kRelaxColumnsAlignment || (to < width && (to % kRelaxColumnsAlignment || to > width - 8)) ||
      from >= to)
    FatalError("Badness: columns %d-%d of a %d-column row of case %d cannot be relaxed apart\n", from, to, width, cy);
  RowKernels kernels(stencil, cy, rows, rhs, width, scratch, false);
  ResiduePlanes planes(scratch);
  const int first = from / 4, last = (to + 3) / 4, reach = to < width ? std::min(last + 8, planes.length) : last;
  if (first > 0) {
    // The pairs reach two columns past the sums: those of the four columns before `from` and after it.
    kernels.Pairs(from - 8, from);
    planes.y[2][first - 1] = before[0];
    planes.y[3][first - 1] = before[1];
  }
  for (int begin = first, previous = -1;; previous = begin, begin += kChunkEntries) {
    if (begin < reach) {
      const int end = std::min(begin + kChunkEntries, reach);
      kernels.OffRowPlanes(planes, begin, end);
      kernels.Split(rows[2], planes.y, begin, std::min(end, last));
      if (end > last)
        for (int q = 1; q < 4; q++) planes.y[q][last] = before[1 + q];
      kernels.Pass(0, planes, begin, end, end);
      kernels.Pass(1, planes, begin, end, end);
    }
    if (previous >= 0) {
      const int end = std::min(previous + kChunkEntries, last);
      kernels.Pass(2, planes, previous, end, end);
      kernels.Pass(3, planes, previous, end, end);
      kernels.Join(planes.y, rows[2], previous, end);
    }
    if (begin >= reach) break;
  }
}

void RelaxColumnsEdges(const float* row, int width, int from, int to, float before[5]) {
  for (int k = 0; k < 5; k++) before[k] = 0;
  if (from > 0) before[0] = row[from - 2], before[1] = row[from - 1];
  if (to < width) before[2] = row[to + 1], before[3] = row[to + 2], before[4] = row[to + 3];
}

void PackResidualStencil(const NormalizedStencil& normalized, ResidualStencil& packed) {
  memcpy(packed.taps, normalized.exact, sizeof(packed.taps));
}

namespace {

// One column with its own taps, columns off the level skipped.
inline double ColumnResidual(const ResidualStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                             int width, int column, bool periodic) {
  const int cx = BoundaryCase(column, width);
  double value = rhs[column];
  for (int dy = 0; dy < 5; dy++) {
    if (!rows[dy]) continue;
    for (int dx = 0; dx < 5; dx++) {
      int x = RowColumn(column + dx - 2, width, periodic);
      if (x >= 0) value -= stencil.taps[cy][cx][dy][dx] * rows[dy][x];
    }
  }
  return value;
}

// Interior columns [from, to) (from at least 4), four at a time in double precision; returns the
// sum of the squares of the residuals and adds those of the right-hand side to rhsSquares. The rows are widened to double chunk by chunk (`widened`,
// five rows of kResidualChunk + 8), so that each tap is a load and a multiply-add on data in the
// first-level cache.
// A chunk's sums of squares of the residuals and of the right-hand side, from their four lanes,
// added to its block's (when kept) and to the totals.
EIGHT_WIDE inline void ChunkSums(__m256d squares, __m256d given, int begin, double* blockSquares,
                                 double* blockRhsSquares, double& squaresTotal, double& givenTotal) {
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, squares);
  const double chunkSquares = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  _mm256_store_pd(lanes, given);
  const double chunkGiven = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  squaresTotal += chunkSquares;
  givenTotal += chunkGiven;
  if (blockSquares) {
    blockSquares[begin / kResidualChunk] += chunkSquares;
    blockRhsSquares[begin / kResidualChunk] += chunkGiven;
  }
}

EIGHT_WIDE double InteriorResidualsFourDoubles(const ResidualStencil& stencil, int cy, const float* const rows[5],
                                               const float* rhs, double* residual, int width, double* widened,
                                               int from, int to, double& rhsSquares, double* blockSquares,
                                               double* blockRhsSquares) {
  // Rows r - d and r + d with the same taps (interior rows) are added first, in double precision,
  // and taps symmetric in dx take columns x - d and x + d together.
  const float* first[5];
  const float* second[5];
  const double* taps[5];
  bool symmetric[5];
  int count = 0;
  auto sameTaps = [](const double* a, const double* b) {
    for (int dx = 0; dx < 5; dx++)
      if (a[dx] != b[dx]) return false;
    return true;
  };
  for (int dy = 0; dy < 5; dy++) {
    if (!rows[dy]) continue;
    const double* rowTaps = stencil.taps[cy][2][dy];
    if (dy > 2 && rows[4 - dy] && sameTaps(rowTaps, stencil.taps[cy][2][4 - dy])) continue;  // paired below
    first[count] = rows[dy];
    second[count] = dy < 2 && rows[4 - dy] && sameTaps(rowTaps, stencil.taps[cy][2][4 - dy]) ? rows[4 - dy] : nullptr;
    taps[count] = rowTaps;
    symmetric[count++] = rowTaps[0] == rowTaps[4] && rowTaps[1] == rowTaps[3];
  }
  constexpr int kStride = kResidualChunk + 8;
  static_assert(kResidualChunk == kRoundingBlockColumns, "a chunk's sums are its block's");
  double squaresTotal = 0, givenTotal = 0;
  // Chunks end at block edges, each chunk's sums going to its block's.
  for (int begin = from, end; begin < to; begin = end) {
    end = std::min((begin / kResidualChunk + 1) * kResidualChunk, to);
    __m256d squares = _mm256_setzero_pd(), given = _mm256_setzero_pd();
    // Columns begin - 4 .. end + 3 of each row, as far as the row goes.
    const int start = begin - 4, last = std::min(end + 4, width);
    for (int k = 0; k < count; k++) {
      double* row = widened + k * kStride - start;
      if (second[k]) {
        for (int x = start; x < last; x += 4)
          _mm256_storeu_pd(row + x, _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(first[k] + x)),
                                                  _mm256_cvtps_pd(_mm_loadu_ps(second[k] + x))));
      } else {
        for (int x = start; x < last; x += 4) _mm256_storeu_pd(row + x, _mm256_cvtps_pd(_mm_loadu_ps(first[k] + x)));
      }
    }
    if (count == 3 && symmetric[0] && symmetric[1] && symmetric[2]) {
      // The interior rows: three rows of symmetric taps, held in registers.
      __m256d t[3][3];
      for (int k = 0; k < 3; k++)
        for (int d = 0; d < 3; d++) t[k][d] = _mm256_set1_pd(taps[k][d]);
      for (int x = begin; x < end; x += 4) {
        __m256d value = _mm256_cvtps_pd(_mm_loadu_ps(rhs + x));
        given = _mm256_fmadd_pd(value, value, given);
        for (int k = 0; k < 3; k++) {
          const double* row = widened + k * kStride - start + x;
          value = _mm256_fnmadd_pd(t[k][0], _mm256_add_pd(_mm256_loadu_pd(row - 2), _mm256_loadu_pd(row + 2)), value);
          value = _mm256_fnmadd_pd(t[k][1], _mm256_add_pd(_mm256_loadu_pd(row - 1), _mm256_loadu_pd(row + 1)), value);
          value = _mm256_fnmadd_pd(t[k][2], _mm256_loadu_pd(row), value);
        }
        _mm256_storeu_pd(residual + x, value);
        squares = _mm256_fmadd_pd(value, value, squares);
      }
      ChunkSums(squares, given, begin, blockSquares, blockRhsSquares, squaresTotal, givenTotal);
      continue;
    }
    for (int x = begin; x < end; x += 4) {
      __m256d value = _mm256_cvtps_pd(_mm_loadu_ps(rhs + x));
      given = _mm256_fmadd_pd(value, value, given);
      for (int k = 0; k < count; k++) {
        const double* row = widened + k * kStride - start + x;
        if (symmetric[k]) {
          value = _mm256_fnmadd_pd(_mm256_set1_pd(taps[k][0]),
                                   _mm256_add_pd(_mm256_loadu_pd(row - 2), _mm256_loadu_pd(row + 2)), value);
          value = _mm256_fnmadd_pd(_mm256_set1_pd(taps[k][1]),
                                   _mm256_add_pd(_mm256_loadu_pd(row - 1), _mm256_loadu_pd(row + 1)), value);
          value = _mm256_fnmadd_pd(_mm256_set1_pd(taps[k][2]), _mm256_loadu_pd(row), value);
        } else {
          for (int dx = 0; dx < 5; dx++)
            value = _mm256_fnmadd_pd(_mm256_set1_pd(taps[k][dx]), _mm256_loadu_pd(row + dx - 2), value);
        }
      }
      _mm256_storeu_pd(residual + x, value);
      squares = _mm256_fmadd_pd(value, value, squares);
    }
    ChunkSums(squares, given, begin, blockSquares, blockRhsSquares, squaresTotal, givenTotal);
  }
  rhsSquares += givenTotal;
  return squaresTotal;
}

}  // namespace

double ResidualColumns(const ResidualStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                       double* exact, int width, RelaxationScratch& scratch, int from, int to, double& rhsSquares,
                       bool periodic, double* blockSquares, double* blockRhsSquares) {
  if (blockSquares && from % kRoundingBlockColumns != 0)
    FatalError("Badness: block sums of residual columns %d .. %d cut a block\n", from, to);
  if (blockSquares)
    for (int block = from / kRoundingBlockColumns; block < RoundingBlocks(to); block++)
      blockSquares[block] = blockRhsSquares[block] = 0;
  // Vector loads reach two columns past the loaded ones; the outer columns are done one by one
  // (across the wrap on a periodic row, whose width need not be a multiple of 4).
  int vectorFrom = kOuterColumns, vectorTo = periodic ? (width - 2) / 4 * 4 : width - kOuterColumns;
  if (!EightWideKernels() || vectorTo <= vectorFrom) vectorFrom = vectorTo = width;
  const int interiorFrom = std::max(from, vectorFrom), interiorTo = std::min(to, vectorTo);
  const bool interior = interiorFrom < interiorTo;
  double rhsSum = 0;
  double squares = interior ? InteriorResidualsFourDoubles(stencil, cy, rows, rhs, exact, width, scratch.widenedRows,
                                                           interiorFrom, interiorTo, rhsSum, blockSquares,
                                                           blockRhsSquares)
                            : 0.0;
  // The columns one by one, after the vector chunks, each into its block's sums.
  for (int column = from; column < to; column++) {
    if (interior && column == interiorFrom) column = interiorTo;
    if (column >= to) break;
    double value = ColumnResidual(stencil, cy, rows, rhs, width, column, periodic);
    exact[column] = value;
    const double given = static_cast<double>(rhs[column]) * rhs[column];
    squares += value * value;
    rhsSum += given;
    if (blockSquares) {
      blockSquares[column / kRoundingBlockColumns] += value * value;
      blockRhsSquares[column / kRoundingBlockColumns] += given;
    }
  }
  rhsSquares += rhsSum;
  return squares;
}

void ResidualRow(const ResidualStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                 float* residual, int width, RelaxationScratch& scratch, RowCarries& carries, double& rhsSquares,
                 double& residualSquares, bool periodic) {
  residualSquares +=
      ResidualColumns(stencil, cy, rows, rhs, scratch.exactRow, width, scratch, 0, width, rhsSquares, periodic);
  RoundBlocksWithCarry(scratch.exactRow, residual, 0, width, carries);
}
