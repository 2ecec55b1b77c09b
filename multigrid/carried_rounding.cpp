// Rounding rows of double-precision values to single precision with the rounding errors carried on, block by block.
#include "multigrid/carried_rounding.h"

#include <immintrin.h>

#include <algorithm>

#include "multigrid/vector_support.h"
#include "support/fatal_error.h"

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

double RoundBlocksWithCarry(const double* values, float* rounded, int from, int to, RowCarries& carries,
                            double* blockSquares) {
  if (from < 0 || from > to || to > carries.Columns() || from % kRoundingBlockColumns != 0 ||
      (to % kRoundingBlockColumns != 0 && to != carries.Columns()))
    FatalError("Badness: rounding columns %d .. %d of %d cut a block\n", from, to, carries.Columns());
  double norm2 = 0;
  for (int start = from; start < to; start += kRoundingBlockColumns) {
    const int count = std::min(kRoundingBlockColumns, to - start);
    const int block = start / kRoundingBlockColumns;
    const double squares = RoundWithCarry(values + start, rounded + start, count, carries.Block(block));
    if (blockSquares) blockSquares[block] = squares;
    norm2 += squares;
  }
  return norm2;
}
