// Rows rounded block by block: parts cut at block edges give the whole row's bits, and the errors stay carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "multigrid/carried_rounding.h"
#include "multigrid/vector_support.h"
#include "support/fatal_error.h"
#include "kernel_widths.h"

namespace {

std::vector<double> RandomRow(int columns, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-100.0, 100.0);
  std::vector<double> row(columns);
  for (double& v : row) v = value(random);
  return row;
}

// Rows in turn rounded in the parts between successive `bounds`, in the given order; a value left
// in every column past the row shows a write beyond it.
std::vector<float> RoundInParts(int columns, int rows, const std::vector<int>& bounds, bool rightFirst) {
  constexpr float kUntouched = -12345.0f;
  RowCarries carries;
  carries.Reset(columns);
  std::vector<float> rounded(static_cast<size_t>(rows) * (columns + 4), kUntouched);
  for (int r = 0; r < rows; r++) {
    std::vector<double> values = RandomRow(columns, 17u * r + columns);
    float* out = rounded.data() + static_cast<size_t>(r) * (columns + 4);
    const int parts = static_cast<int>(bounds.size()) - 1;
    for (int i = 0; i < parts; i++) {
      const int p = rightFirst ? parts - 1 - i : i;
      RoundBlocksWithCarry(values.data(), out, bounds[p], bounds[p + 1], carries);
    }
  }
  return rounded;
}

class CarriedRounding : public KernelWidths {};

TEST_P(CarriedRounding, PartsCutAtBlockEdgesGiveTheWholeRowsBits) {
  const int B = kRoundingBlockColumns;
  struct Case {
    int columns;
    std::vector<int> bounds;
  };
  const Case cases[] = {
      {B, {0, B}},
      {2 * B, {0, B, 2 * B}},
      {3 * B + 5, {0, B, 3 * B + 5}},
      {3 * B + 5, {0, 2 * B, 3 * B, 3 * B + 5}},
      {5 * B + 200, {0, B, 2 * B, 3 * B, 4 * B, 5 * B, 5 * B + 200}},
      {4 * B, {0, 3 * B, 4 * B}},
  };
  constexpr int kRows = 6;
  for (const Case& c : cases)
    for (bool rightFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.columns << " columns in " << c.bounds.size() - 1 << " parts"
                                      << (rightFirst ? ", right part first" : ""));
      std::vector<float> whole = RoundInParts(c.columns, kRows, {0, c.columns}, false);
      std::vector<float> parts = RoundInParts(c.columns, kRows, c.bounds, rightFirst);
      ASSERT_EQ(memcmp(whole.data(), parts.data(), sizeof(float) * whole.size()), 0);
    }
}

// Rounding the blocks of a row in one call gives, to the bit, the values, leftovers and sums of
// squares of each block rounded alone with RoundWithCarry and its own leftovers.
TEST_P(CarriedRounding, ABlockIsRoundedAsAloneWithItsLeftovers) {
  const int B = kRoundingBlockColumns;
  for (int columns : {B, 3 * B, 3 * B + 40, 2 * B + 7}) {
    SCOPED_TRACE(testing::Message() << columns << " columns");
    RowCarries carries;
    carries.Reset(columns);
    std::vector<std::vector<double>> alone(RoundingBlocks(columns), std::vector<double>(kCarryLanes, 0.0));
    for (int r = 0; r < 5; r++) {
      std::vector<double> values = RandomRow(columns, 13u * r + 1u);
      std::vector<float> rounded(columns), expected(columns);
      std::vector<double> squares(RoundingBlocks(columns), -1.0);
      RoundBlocksWithCarry(values.data(), rounded.data(), 0, columns, carries, squares.data());
      for (int b = 0; b < RoundingBlocks(columns); b++) {
        const int count = std::min(B, columns - b * B);
        const double blockSquares =
            RoundWithCarry(values.data() + b * B, expected.data() + b * B, count, alone[b].data());
        EXPECT_EQ(memcmp(&blockSquares, &squares[b], sizeof(double)), 0) << "row " << r << ", block " << b;
        EXPECT_EQ(memcmp(alone[b].data(), carries.Block(b), sizeof(double) * kCarryLanes), 0)
            << "row " << r << ", block " << b;
      }
      ASSERT_EQ(memcmp(rounded.data(), expected.data(), sizeof(float) * columns), 0) << "row " << r;
    }
  }
}

// A block's values and leftovers depend on nothing to its left: a row whose first block is
// changed rounds the rest as before. Within a block the leftovers are carried on from row to row,
// so each block's errors over many rows sum to a few units in the last place.
TEST_P(CarriedRounding, EachBlockKeepsItsOwnErrorsSmall) {
  const int B = kRoundingBlockColumns, columns = 3 * B + 40;
  constexpr int kRows = 64;
  constexpr double kUnit = 128.0 / (1 << 24);  // a unit in the last place of values of 64 to 128
  RowCarries carries, changed;
  carries.Reset(columns);
  changed.Reset(columns);
  std::vector<double> errors(RoundingBlocks(columns), 0.0);
  std::vector<float> rounded(columns), other(columns);
  for (int r = 0; r < kRows; r++) {
    std::vector<double> values = RandomRow(columns, 31u * r + 7u);
    double norm2 = RoundBlocksWithCarry(values.data(), rounded.data(), 0, columns, carries);
    double expected = 0;
    for (int b = 0; b < RoundingBlocks(columns); b++) {
      double blockSquares = 0;
      for (int x = b * B; x < std::min(columns, (b + 1) * B); x++) {
        errors[b] += rounded[x] - values[x];
        blockSquares += double(rounded[x]) * rounded[x];
      }
      expected += blockSquares;
    }
    EXPECT_NEAR(norm2, expected, 1e-12 * expected);
    for (int x = 0; x < B; x++) values[x] *= 0.5;
    RoundBlocksWithCarry(values.data(), other.data(), 0, columns, changed);
    ASSERT_EQ(memcmp(rounded.data() + B, other.data() + B, sizeof(float) * (columns - B)), 0) << "row " << r;
  }
  for (int b = 0; b < RoundingBlocks(columns); b++)
    EXPECT_LE(std::fabs(errors[b]), kCarryLanes / 2 * kUnit) << "block " << b << ": the roundings add up";
}

INSTANTIATE_TEST_SUITE_P(Widths, CarriedRounding, ::testing::Bool(), KernelWidthName);

TEST(CarriedRoundingDeath, APartThatCutsABlockIsRefused) {
  RowCarries carries;
  carries.Reset(3 * kRoundingBlockColumns);
  std::vector<double> values(3 * kRoundingBlockColumns, 1.0);
  std::vector<float> rounded(values.size());
  const int B = kRoundingBlockColumns;
  for (auto bounds : {std::pair<int, int>{1, B}, {0, B + 8}, {B, 4 * B}, {2 * B, B}})
    EXPECT_EXIT(RoundBlocksWithCarry(values.data(), rounded.data(), bounds.first, bounds.second, carries),
                ::testing::ExitedWithCode(1), "cut a block")
        << bounds.first << " .. " << bounds.second;
}

}  // namespace
