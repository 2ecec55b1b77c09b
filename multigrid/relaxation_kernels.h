// Vector kernels of a level's relaxation: Gauss-Seidel row relaxation and residual rows.
#pragma once

#include <cstddef>

#include "fem/level_stencil.h"
#include "multigrid/carried_rounding.h"
#include "multigrid/vector_support.h"

// Zero-filled float blocks, 64-byte aligned, with kAlignedSlackFloats zero floats before and after
// them, so that vector loads reaching two columns past either end of a row stay inside the block.
constexpr int kAlignedSlackFloats = 16;
float* AllocateAlignedFloats(size_t count);
void FreeAlignedFloats(float* block);


// One normalised stencil table (with or without its centre taps) in the form the kernels read.
struct RelaxationStencil {
  // Taps of an interior column (column case 2), [cy][dy + 2][dx + 2], each broadcast to four lanes.
  alignas(16) float interiorTaps[5][5][5][4];
  // 1 / centre of an interior column, per row case, broadcast to four lanes.
  alignas(16) float interiorReciprocal[5][4];
  // Every tap, [cy][cx][dy + 2][dx + 2], for the first two and last two columns of a row.
  float taps[5][5][5][5];
  float reciprocal[5][5];
  // The interior case's taps are symmetric in dx and dy (rows r - d and r + d alike, columns
  // x - d and x + d alike), which lets the interior rows weight their row pairs before the sums.
  bool interiorMirrored = false;
};

// withCentres chooses the full table (residuals) over the relaxation table (centres 0).
void PackRelaxationStencil(const NormalizedStencil& normalized, bool withCentres, RelaxationStencil& packed);

// The working rows of one level's relaxation, made once per pass.
class RelaxationScratch {
 public:
  RelaxationScratch() = default;
  ~RelaxationScratch() { Free(); }
  RelaxationScratch(const RelaxationScratch&) = delete;
  RelaxationScratch& operator=(const RelaxationScratch&) = delete;

  void Allocate(int width);
  void Free();

  float* pairFar = nullptr;   // row(r - 2) + row(r + 2)
  float* pairNear = nullptr;  // row(r - 1) + row(r + 1)
  float* offRow = nullptr;    // right-hand side less the taps of the other four rows
  float* planes = nullptr;    // the row and offRow split by column residue mod 4 (eight planes)
  double* exactRow = nullptr;     // a residual row before rounding
  double* widenedRows = nullptr;  // the five rows of a residual in double precision, a chunk at a time
  int planeStride = 0;        // floats from one residue plane to the next
  int groups = 0;             // four-block groups per plane
};

// Relaxes one channel of one row in place: four passes over the columns by residue mod 4, each
// column becoming (b - sum of the other taps) / centre. rows[k] is the channel's solution row
// r - 2 + k, null outside the grid; rows[2] is the row relaxed. cy is the row's boundary case.
// Periodic rows (any width of at least 8) take the neighbours of their first and last two columns
// across the wrap; the columns of their last four-float vector past `width` are left zero.
void RelaxRow(const RelaxationStencil& stencil, int cy, float* const rows[5], const float* rhs, int width,
              RelaxationScratch& scratch, bool periodic = false);

// RelaxRow over columns [from, to) of a row that is not periodic, to the bit, while other threads
// relax the rest of the row at the same time. A column of residue p reads the columns two either
// side as the whole-row passes would show them: on the left, the two columns before `from` as they
// were before this sweep; on the right, columns `to` and to + 1 after the first two passes, which
// this call forms itself from the three columns after `to` as they were. `before` holds those five
// old values (columns from - 2, from - 1, to + 1, to + 2 and to + 3; the row's own values outside
// [from, to) are never read). `from` and `to` are multiples of 32, or 0 and `width`, and a `to`
// below the width leaves at least 8 columns after it. Interior rows only (cy 2): the first two and
// last two rows of a level read their neighbour rows in place, with vector forms that depend on
// where a run of columns starts, and are relaxed whole.
constexpr int kRelaxColumnsAlignment = 32;
void RelaxRowColumns(const RelaxationStencil& stencil, int cy, float* const rows[5], const float* rhs, int width,
                     RelaxationScratch& scratch, int from, int to, const float before[5]);
// The five old values RelaxRowColumns reads, taken from `row` before the sweep reaches it (zero
// where the part ends at an end of the row).
void RelaxColumnsEdges(const float* row, int width, int from, int to, float before[5]);

// The full stencil in double precision, [cy][cx][dy + 2][dx + 2], for residuals. Taps rounded to
// float do not sum to zero: on a long level the smoothest errors would then be drowned by that
// rounding, and the coarser levels, which exist to remove them, would be handed noise.
struct ResidualStencil {
  double taps[5][5][5][5];
};
void PackResidualStencil(const NormalizedStencil& normalized, ResidualStencil& packed);

// residual = rhs - (full stencil applied to the rows), for one channel of the row rows[2], summed
// in double precision and rounded with the channel's carries (RoundBlocksWithCarry), so that the smooth
// part of a long level's residual reaches the coarser levels whole; adds the squares of the
// right-hand side and of the unrounded residual to the two sums.
void ResidualRow(const ResidualStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                 float* residual, int width, RelaxationScratch& scratch, RowCarries& carries, double& rhsSquares,
                 double& residualSquares, bool periodic = false);
// ResidualRow before rounding, over columns [from, to) (multiples of 4, or the row's end) alone:
// exact[from .. to) gets the residuals in double precision, rhsSquares the squares of the
// right-hand side there, and the squares of the residuals are returned. Columns are independent,
// so a row may be formed in parts at once (each with its own scratch) and rounded afterwards with
// RoundBlocksWithCarry; over the whole row the values and sums are ResidualRow's. With
// `blockSquares` and `blockRhsSquares` (from a rounding-block edge) the two sums of each rounding
// block of the columns go to its entry too, the same however the row is cut at block edges.
double ResidualColumns(const ResidualStencil& stencil, int cy, const float* const rows[5], const float* rhs,
                       double* exact, int width, RelaxationScratch& scratch, int from, int to, double& rhsSquares,
                       bool periodic = false, double* blockSquares = nullptr, double* blockRhsSquares = nullptr);

// The column a row neighbour x (at most a row's width off the row) stands for: x itself when it
// lies on the row, x modulo the width on a periodic row, -1 off a row that ends.
inline int RowColumn(int x, int width, bool periodic) {
  if (x >= 0 && x < width) return x;
  if (!periodic) return -1;
  return x < 0 ? x + width : x - width;
}
