// The transfer kernels against the table arithmetic: prolongation to the bit, restriction up to float rounding.
#include "multigrid/transfer_kernels.h"

#include <gtest/gtest.h>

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
// ProlongRow gives for all three channels at once, bit for bit, and touches nothing else.
TEST_P(TransferKernels, ProlongChannelEqualsProlongRowToTheBit) {
  const int sizes[][2] = {{1, 1}, {2, 3}, {4, 4}, {5, 6}, {6, 5}, {7, 9}, {8, 8}, {12, 7}, {13, 11}, {36, 10}, {100, 6}};
  for (const auto& size : sizes) {
    const int coarseWidth = size[0], coarseHeight = size[1], fineWidth = 2 * coarseWidth, fineHeight = 2 * coarseHeight;
    SCOPED_TRACE(testing::Message() << coarseWidth << " x " << coarseHeight);
    double prolongX[5][4], prolongY[5][4];
    BuildProlongationTable(coarseWidth, prolongX);
    BuildProlongationTable(coarseHeight, prolongY);
    // Rows of three planes; a guard of four floats on either side of the fine rows shows stray writes.
    const int guard = 4, fineStride = fineWidth + 2 * guard;
    std::vector<float> coarse = RandomValues(static_cast<size_t>(coarseHeight) * 3 * coarseWidth, 11u + coarseWidth, 300);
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
      transfer_oracle::ProlongRow(coarseRow, coarseWidth, coarseWidth, coarseHeight, r, rowTargets, fineStride,
                                  fineHeight, prolongX, prolongY);
      for (int c = 0; c < 3; c++)
        ProlongChannel(coarseRow + c * coarseWidth, coarseWidth, coarseHeight, r, channelTargets[c], prolongX, prolongY,
                       weighted);
    }
    FreeAlignedFloats(weighted);
    ASSERT_EQ(memcmp(byRow.data(), byChannel.data(), byRow.size() * sizeof(float)), 0);
    EXPECT_NE(memcmp(byRow.data(), start.data(), start.size() * sizeof(float)), 0) << "the rows were prolonged into";
  }
}

// Restricted rows against the direct sum of weights times fine samples, taps off the fine grid skipped.
TEST_P(TransferKernels, RestrictRowIsTheWeightedSumOfTheFineRows) {
  struct Case {
    int fineWidth;
    int missingRow;  // -1: all four rows present
  };
  const Case cases[] = {{8, -1}, {16, -1}, {24, 0}, {40, -1}, {72, 3}, {264, -1}, {1032, 1}};
  for (const Case& c : cases) {
    const int fineWidth = c.fineWidth, coarseWidth = fineWidth / 2;
    SCOPED_TRACE(testing::Message() << "fine width " << fineWidth << ", missing row " << c.missingRow);
    double prolongX[5][4], prolongY[5][4];
    BuildProlongationTable(coarseWidth, prolongX);
    BuildProlongationTable(16, prolongY);
    const int rowCase = c.missingRow < 0 ? 2 : (c.missingRow == 0 ? 0 : 4);
    float rowWeights[4], columnWeights[5][4];
    for (int l = 0; l < 4; l++) rowWeights[l] = static_cast<float>(prolongY[rowCase][l]);
    for (int k = 0; k < 5; k++)
      for (int m = 0; m < 4; m++) columnWeights[k][m] = static_cast<float>(prolongX[k][m]);
    float* rows[4];
    const float* fineRows[4];
    for (int l = 0; l < 4; l++) {
      rows[l] = AllocateAlignedFloats(fineWidth);
      std::vector<float> values = RandomValues(fineWidth, 3u * l + fineWidth, 100);
      memcpy(rows[l], values.data(), sizeof(float) * fineWidth);
      fineRows[l] = l == c.missingRow ? nullptr : rows[l];
    }
    float* combined = AllocateAlignedFloats(fineWidth);
    float* coarse = AllocateAlignedFloats(coarseWidth);
    RestrictRow(fineRows, rowWeights, c.missingRow < 0, columnWeights, fineWidth, combined, coarse, coarseWidth);
    for (int x = 0; x < coarseWidth; x++) {
      const int cx = BoundaryCase(x, coarseWidth);
      double expected = 0, magnitude = 0;
      for (int l = 0; l < 4; l++) {
        if (!fineRows[l]) continue;
        for (int m = 0; m < 4; m++) {
          int column = 2 * x - 1 + m;
          if (column < 0 || column >= fineWidth) continue;
          double term = static_cast<double>(rowWeights[l]) * columnWeights[cx][m] * fineRows[l][column];
          expected += term;
          magnitude += std::fabs(term);
        }
      }
      ASSERT_NEAR(coarse[x], expected, 2e-6 * magnitude + 1e-30) << "coarse column " << x;
    }
    for (float* row : rows) FreeAlignedFloats(row);
    FreeAlignedFloats(combined);
    FreeAlignedFloats(coarse);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, TransferKernels, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "eight_wide" : "four_wide";
                         });

}  // namespace
