// Rounding rows of double-precision values to single precision with the rounding errors carried on, block by block.
#include "multigrid/carried_rounding.h"

#include <immintrin.h>

#include <algorithm>

#include "multigrid/vector_support.h"
#include "support/fatal_error.h"

namespace {

// Values [begin, count) one by one, each with the leftover of lane i mod kCarryLanes, their squares
// added to `sum` in turn.
inline void RoundOneByOne(const double* values, float* rounded, int begin, int count, double carry[kCarryLanes],
                          double& sum) {
  for (int i = begin; i < count; i++) {
    double& leftover = carry[i % kCarryLanes];
    double value = values[i] + leftover;
    rounded[i] = static_cast<float>(value);
    leftover = value - rounded[i];
    sum += double(rounded[i]) * rounded[i];
  }
}

// Values [0, count) sixteen at a time, with the leftovers of carry (kept back there) and the
// squares added to the lanes of `squares`; returns the first value left over. Four independent
// chains of four lanes, so that the rounding of one vector does not wait for the one before.
EIGHT_WIDE inline int RoundSixteens(const double* __restrict values, float* __restrict rounded, int count,
                                    double carry[kCarryLanes], __m256d squares[4]) {
  __m256d carried[4];
  for (int k = 0; k < 4; k++) carried[k] = _mm256_loadu_pd(carry + 4 * k);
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
  return i;
}

// The sum of sixteen lanes of squares, in pairs.
EIGHT_WIDE inline double SumOfLanes(const __m256d lanes[4]) {
  alignas(32) double four[4];
  _mm256_store_pd(four, _mm256_add_pd(_mm256_add_pd(lanes[0], lanes[1]), _mm256_add_pd(lanes[2], lanes[3])));
  return (four[0] + four[1]) + (four[2] + four[3]);
}

EIGHT_WIDE int RoundWithCarryFourDoubles(const double* __restrict values, float* __restrict rounded, int count,
                                         double carry[kCarryLanes], double& norm2) {
  __m256d squares[4];
  for (__m256d& lanes : squares) lanes = _mm256_setzero_pd();
  const int i = RoundSixteens(values, rounded, count, carry, squares);
  norm2 = SumOfLanes(squares);
  return i;
}

}  // namespace

double RoundWithCarry(const double* values, float* rounded, int count, double carry[kCarryLanes]) {
  double norm2 = 0;
  const int i = EightWideKernels() ? RoundWithCarryFourDoubles(values, rounded, count, carry, norm2) : 0;
  RoundOneByOne(values, rounded, i, count, carry, norm2);
  return norm2;
}

namespace {

// Every block of [from, to) in one pass, each with its own leftovers; the squares of each block
// summed apart when blockSquares is given, else all together. Returns the sum of the squares.
EIGHT_WIDE double RoundBlocksFourDoubles(const double* __restrict values, float* __restrict rounded, int from, int to,
                                         RowCarries& carries, double* blockSquares) {
  __m256d squares[4];
  for (__m256d& lanes : squares) lanes = _mm256_setzero_pd();
  double norm2 = 0;
  for (int start = from; start < to; start += kRoundingBlockColumns) {
    const int block = start / kRoundingBlockColumns;
    const int count = std::min(kRoundingBlockColumns, to - start);
    double* carry = carries.Block(block);
    const double* blockValues = values + start;
    float* blockRounded = rounded + start;
    const int i = RoundSixteens(blockValues, blockRounded, count, carry, squares);
    // A block's own sum runs on from its lanes' through the values one by one, as RoundWithCarry's.
    double sum = blockSquares ? SumOfLanes(squares) : 0.0;
    RoundOneByOne(blockValues, blockRounded, i, count, carry, sum);
    norm2 += sum;
    if (blockSquares) {
      blockSquares[block] = sum;
      for (__m256d& lanes : squares) lanes = _mm256_setzero_pd();
    }
  }
  return blockSquares ? norm2 : SumOfLanes(squares) + norm2;
}

}  // namespace

double RoundBlocksWithCarry(const double* values, float* rounded, int from, int to, RowCarries& carries,
                            double* blockSquares) {
  if (from < 0 || from > to || to > carries.Columns() || from % kRoundingBlockColumns != 0 ||
      (to % kRoundingBlockColumns != 0 && to != carries.Columns()))
    FatalError("Badness: rounding columns %d .. %d of %d cut a block\n", from, to, carries.Columns());
  if (EightWideKernels()) return RoundBlocksFourDoubles(values, rounded, from, to, carries, blockSquares);
  double norm2 = 0;
  for (int start = from; start < to; start += kRoundingBlockColumns) {
    const int block = start / kRoundingBlockColumns;
    const int count = std::min(kRoundingBlockColumns, to - start);
    const double squares = RoundWithCarry(values + start, rounded + start, count, carries.Block(block));
    if (blockSquares) blockSquares[block] = squares;
    norm2 += squares;
  }
  return norm2;
}
