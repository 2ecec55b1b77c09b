// The transfer kernels against the table arithmetic: prolongation to the bit, restriction up to float rounding.
#include "multigrid/transfer_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fem/case_tables.h"
#include "fem/prolong_row_oracle.h"
#include "fem/transfer_tables.h"
#include "multigrid/relaxation_kernels.h"

namespace {

std::vector<float> RandomValues(size_t count, unsigned seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> draw(-range, range);
  std::vector<float> values(count);
  for (float& v : values) v = draw(rng);
  return values;
}

class TransferKernels : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (ChooseEightWideKernels(GetParam()) != GetParam()) GTEST_SKIP() << "no AVX2 and FMA here";
  }
  void TearDown() override { ChooseEightWideKernels(true); }
};

// Every coarse row of levels of many widths, prolonged channel by channel, gives the fine rows
// ProlongRow gives for all three channels at once, bit for bit, and touches nothing else. With
// the fine rows each coarse row reaches first marked fresh, whatever those rows held before is
// ignored: the result is that of rows cleared just before.
TEST_P(TransferKernels, ProlongChannelEqualsProlongRowToTheBit) {
  const int sizes[][2] = {{1, 1}, {2, 3}, {4, 4}, {5, 6}, {6, 5}, {7, 9}, {8, 8}, {12, 7}, {13, 11}, {36, 10}, {100, 6}};
  for (const bool fresh : {false, true}) {
    for (const auto& size : sizes) {
      const int coarseWidth = size[0], coarseHeight = size[1];
      const int fineWidth = 2 * coarseWidth, fineHeight = 2 * coarseHeight;
      SCOPED_TRACE(testing::Message() << coarseWidth << " x " << coarseHeight << (fresh ? ", fresh rows" : ""));
      double prolongX[5][4], prolongY[5][4];
      BuildProlongationTable(coarseWidth, prolongX);
      BuildProlongationTable(coarseHeight, prolongY);
      // Rows of three planes; a guard of four floats on either side of the fine rows shows stray writes.
      const int guard = 4, fineStride = fineWidth + 2 * guard;
      std::vector<float> coarse =
          RandomValues(static_cast<size_t>(coarseHeight) * 3 * coarseWidth, 11u + coarseWidth, 300);
      std::vector<float> start = RandomValues(static_cast<size_t>(fineHeight) * 3 * fineStride, 5u + coarseHeight, 50);
      std::vector<float> byRow = start, byChannel = start;
      float* weighted = AllocateAlignedFloats(coarseWidth);
      for (int r = 0; r < coarseHeight; r++) {
        float* rowTargets[4];
        float* channelTargets[3][4];
        for (int l = 0; l < 4; l++) {
          int k = 2 * r - 1 + l;
          bool inside = k >= 0 && k < fineHeight;
          rowTargets[l] = inside ? &byRow[static_cast<size_t>(k) * 3 * fineStride + guard] : nullptr;
          for (int c = 0; c < 3; c++)
            channelTargets[c][l] = inside ? &byChannel[(static_cast<size_t>(k) * 3 + c) * fineStride + guard] : nullptr;
        }
        const float* coarseRow = &coarse[static_cast<size_t>(r) * 3 * coarseWidth];
        const unsigned freshRows = fresh ? FirstReachedFineRows(r) : 0u;
        for (int l = 0; l < 4; l++)
          for (int c = 0; c < 3 && rowTargets[l] && ((freshRows >> l) & 1u); c++)
            std::fill(rowTargets[l] + c * fineStride, rowTargets[l] + c * fineStride + fineWidth, 0.0f);
        transfer_oracle::ProlongRow(coarseRow, coarseWidth, coarseWidth, coarseHeight, r, rowTargets, fineStride,
                                    fineHeight, prolongX, prolongY);
        for (int c = 0; c < 3; c++)
          ProlongChannel(coarseRow + c * coarseWidth, coarseWidth, coarseHeight, r, channelTargets[c], prolongX,
                         prolongY, weighted, false, freshRows);
      }
      FreeAlignedFloats(weighted);
      ASSERT_EQ(memcmp(byRow.data(), byChannel.data(), byRow.size() * sizeof(float)), 0);
      EXPECT_NE(memcmp(byRow.data(), start.data(), start.size() * sizeof(float)), 0) << "the rows were prolonged into";
    }
  }
}

// Restricted rows against the direct sum of weights times fine samples, taps off the fine grid
// skipped. Each value may carry the rounding leftover of the value kCarryLanes columns before it in
// its block of columns, but the leftovers must not add up: over many rows in turn the errors sum to
// a few units in the last place per block, where rounding each value alone would let them grow
// with the number of values.
TEST_P(TransferKernels, RestrictRowIsTheWeightedSumOfTheFineRows) {
  struct Case {
    int fineWidth;
    int missingRow;  // -1: all four rows present
  };
  const Case cases[] = {{8, -1}, {16, -1}, {24, 0}, {40, -1}, {72, 3}, {264, -1}, {1032, 1}};
  constexpr int kRowsInTurn = 16;
  constexpr double kMaximum = 100, kUnit = kMaximum / (1 << 23);
  for (const Case& c : cases) {
    const int fineWidth = c.fineWidth, coarseWidth = fineWidth / 2;
    SCOPED_TRACE(testing::Message() << "fine width " << fineWidth << ", missing row " << c.missingRow);
    double prolongX[5][4], prolongY[5][4];
    BuildProlongationTable(coarseWidth, prolongX);
    BuildProlongationTable(16, prolongY);
    const int rowCase = c.missingRow < 0 ? 2 : (c.missingRow == 0 ? 0 : 4);
    float* rows[4];
    for (float*& row : rows) row = AllocateAlignedFloats(fineWidth);
    std::vector<double> combined(fineWidth), exact(coarseWidth);
    float* coarse = AllocateAlignedFloats(coarseWidth);
    RowCarries carries;
    carries.Reset(coarseWidth);
    double errorSum = 0;
    for (int turn = 0; turn < kRowsInTurn; turn++) {
      const float* fineRows[4];
      for (int l = 0; l < 4; l++) {
        std::vector<float> values = RandomValues(fineWidth, 3u * l + fineWidth + 101u * turn, kMaximum / 16);
        memcpy(rows[l], values.data(), sizeof(float) * fineWidth);
        fineRows[l] = l == c.missingRow ? nullptr : rows[l];
      }
      RestrictRow(fineRows, prolongY[rowCase], c.missingRow < 0, prolongX, fineWidth, combined.data(), exact.data(),
                  coarse, coarseWidth, carries);
      for (int x = 0; x < coarseWidth; x++) {
        const int cx = BoundaryCase(x, coarseWidth);
        double expected = 0, magnitude = 0;
        for (int l = 0; l < 4; l++) {
          if (!fineRows[l]) continue;
          for (int m = 0; m < 4; m++) {
            int column = 2 * x - 1 + m;
            if (column < 0 || column >= fineWidth) continue;
            double term = prolongY[rowCase][l] * prolongX[cx][m] * fineRows[l][column];
            expected += term;
            magnitude += std::fabs(term);
          }
        }
        ASSERT_NEAR(coarse[x], expected, 1e-12 * magnitude + kUnit) << "coarse column " << x << ", row " << turn;
        errorSum += coarse[x] - expected;
      }
    }
    EXPECT_LT(std::fabs(errorSum), RoundingBlocks(coarseWidth) * kCarryLanes / 2 * kUnit) << "the rounding errors of the rows add up";
    for (float* row : rows) FreeAlignedFloats(row);
    FreeAlignedFloats(coarse);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, TransferKernels, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "eight_wide" : "four_wide";
                         });

}  // namespace
