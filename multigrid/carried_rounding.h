// Rounding rows of double-precision values to single precision with the rounding errors carried on, block by block.
#pragma once

#include <cstddef>
#include <vector>

// Rounds values[0 .. count) to single precision, each with the rounding error left over by the
// value kCarryLanes places before it added first (carry[i mod kCarryLanes], which starts from and
// ends as the leftovers of the row before): the errors of any run of values then add up to at
// most a few units in the last place instead of growing with its length, so that the smoothest
// components of a long row, which a Poisson solve amplifies the most, stay exact. Returns the
// sum of the squares of the rounded values.
constexpr int kCarryLanes = 16;
double RoundWithCarry(const double* values, float* rounded, int count, double carry[kCarryLanes]);

// A row is rounded in blocks of kRoundingBlockColumns columns (the last one may be shorter), each
// with leftovers of its own that run on from the same block of the row before. A block's values
// depend on nothing to its left, so a row rounded in parts cut at block edges, in any order or at
// once on several threads, gets the bits of the row rounded whole.
constexpr int kRoundingBlockColumns = 256;
inline int RoundingBlocks(int columns) { return (columns + kRoundingBlockColumns - 1) / kRoundingBlockColumns; }

// The leftovers of every block of a row `columns` wide, kCarryLanes per block.
class RowCarries {
 public:
  // All leftovers zero, for rows `columns` wide. Allocates: not on a solver's helper threads.
  void Reset(int rowColumns) {
    columns = rowColumns;
    lanes.assign(static_cast<size_t>(RoundingBlocks(rowColumns)) * kCarryLanes, 0.0);
  }
  double* Block(int block) { return lanes.data() + static_cast<size_t>(block) * kCarryLanes; }
  int Columns() const { return columns; }

 private:
  int columns = 0;
  std::vector<double> lanes;
};

// Rounds columns [from, to) of a row: from is a block edge, and to is one too or the row's end (the
// carries' Columns()). values and rounded are indexed by column from the row's start. Each value
// is rounded as RoundWithCarry rounds it within its block. With `blockSquares` the sum of the
// squares of each block's rounded values goes to blockSquares[block], formed as RoundWithCarry
// forms it, and their sum in block order is returned; without, the sum of all the squares.
double RoundBlocksWithCarry(const double* values, float* rounded, int from, int to, RowCarries& carries,
                            double* blockSquares = nullptr);
