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
#include "kernel_widths.h"

namespace {

std::vector<float> RandomValues(size_t count, unsigned seed, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> draw(-range, range);
  std::vector<float> values(count);
  for (float& v : values) v = draw(rng);
  return values;
}

class TransferKernels : public KernelWidths {};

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
    EXPECT_LT(std::fabs(errorSum), RoundingBlocks(coarseWidth) * kCarryLanes / 2 * kUnit)
        << "the rounding errors of the rows add up";
    for (float* row : rows) FreeAlignedFloats(row);
    FreeAlignedFloats(coarse);
  }
}

// Rows cut into column parts for the tests below: the coarse width and the part edges in coarse
// columns (rounding-block edges).
struct ColumnParts {
  int coarseWidth;
  std::vector<int> bounds;
};

std::vector<ColumnParts> PartCases() {
  const int B = kRoundingBlockColumns;
  return {{B, {0, B}},
          {2 * B, {0, B, 2 * B}},
          {3 * B + 4, {0, B, 3 * B + 4}},
          {3 * B + 4, {0, 2 * B, 3 * B, 3 * B + 4}},
          {4 * B + 100, {0, B, 2 * B, 3 * B, 4 * B, 4 * B + 100}}};
}

// A row restricted in column parts, in either order and each with its own scratch row of combined
// fine columns, gives the whole row's bits, over many rows in turn (the carries run on), whether
// all four fine rows are there or one is missing; no part writes outside its columns.
TEST_P(TransferKernels, RestrictColumnsInPartsEqualRestrictRow) {
  constexpr int kRowsInTurn = 4;
  for (const ColumnParts& parts : PartCases())
    for (int missingRow : {-1, 0, 3})
      for (bool rightFirst : {false, true}) {
        const int coarseWidth = parts.coarseWidth, fineWidth = 2 * coarseWidth;
        SCOPED_TRACE(testing::Message() << "coarse width " << coarseWidth << ", " << parts.bounds.size() - 1
                                        << " parts, missing row " << missingRow << (rightFirst ? ", right first" : ""));
        double prolongX[5][4], prolongY[5][4];
        BuildProlongationTable(coarseWidth, prolongX);
        BuildProlongationTable(16, prolongY);
        const int rowCase = missingRow < 0 ? 2 : (missingRow == 0 ? 0 : 4);
        float* rows[4];
        for (float*& row : rows) row = AllocateAlignedFloats(fineWidth);
        std::vector<double> combined(fineWidth), exactWhole(coarseWidth), exactParts(coarseWidth, -7.0);
        std::vector<float> whole(coarseWidth), inParts(coarseWidth, -7.0f);
        RowCarries wholeCarries, partCarries;
        wholeCarries.Reset(coarseWidth);
        partCarries.Reset(coarseWidth);
        const int count = static_cast<int>(parts.bounds.size()) - 1;
        for (int turn = 0; turn < kRowsInTurn; turn++) {
          const float* fineRows[4];
          for (int l = 0; l < 4; l++) {
            std::vector<float> values = RandomValues(fineWidth, 7u * l + fineWidth + 31u * turn, 10);
            memcpy(rows[l], values.data(), sizeof(float) * fineWidth);
            fineRows[l] = l == missingRow ? nullptr : rows[l];
          }
          RestrictRow(fineRows, prolongY[rowCase], missingRow < 0, prolongX, fineWidth, combined.data(),
                      exactWhole.data(), whole.data(), coarseWidth, wholeCarries);
          for (int i = 0; i < count; i++) {
            const int p = rightFirst ? count - 1 - i : i, from = parts.bounds[p], to = parts.bounds[p + 1];
            std::vector<double> ownCombined(fineWidth, std::nan(""));
            const std::vector<float> before = inParts;
            const std::vector<double> exactBefore = exactParts;
            RestrictColumns(fineRows, prolongY[rowCase], missingRow < 0, prolongX, fineWidth, ownCombined.data(),
                            exactParts.data(), inParts.data(), coarseWidth, partCarries, false, from, to);
            for (int x = 0; x < coarseWidth; x++)
              if ((x < from || x >= to) && (memcmp(&before[x], &inParts[x], sizeof(float)) != 0 ||
                                            memcmp(&exactBefore[x], &exactParts[x], sizeof(double)) != 0))
                FAIL() << "column " << x << " written by part " << from << " .. " << to;
          }
          // The sums before rounding too: a column summed another way would mostly round alike.
          ASSERT_EQ(memcmp(exactWhole.data(), exactParts.data(), sizeof(double) * coarseWidth), 0) << "row " << turn;
          ASSERT_EQ(memcmp(whole.data(), inParts.data(), sizeof(float) * coarseWidth), 0) << "row " << turn;
        }
        for (float* row : rows) FreeAlignedFloats(row);
      }
}

// A coarse row prolonged in parts of fine columns, in either order and each with its own weighted
// scratch row, gives the whole row's fine rows to the bit, with fresh rows or not, and no part
// writes outside its fine columns.
TEST_P(TransferKernels, ProlongColumnsInPartsEqualProlongChannel) {
  for (const ColumnParts& parts : PartCases())
    for (int coarseRow : {0, 1, 5, 9})
      for (bool fresh : {false, true})
        for (bool rightFirst : {false, true}) {
          const int coarseWidth = parts.coarseWidth, fineWidth = 2 * coarseWidth, coarseHeight = 10;
          SCOPED_TRACE(testing::Message() << "coarse width " << coarseWidth << ", " << parts.bounds.size() - 1
                                          << " parts, coarse row " << coarseRow << (fresh ? ", fresh" : "")
                                          << (rightFirst ? ", right first" : ""));
          double prolongX[5][4], prolongY[5][4];
          BuildProlongationTable(coarseWidth, prolongX);
          BuildProlongationTable(coarseHeight, prolongY);
          std::vector<float> coarse = RandomValues(coarseWidth, 3u + coarseWidth + coarseRow, 300);
          std::vector<float> start = RandomValues(static_cast<size_t>(4) * fineWidth, 9u + coarseRow, 50);
          std::vector<float> whole = start, inParts = start;
          const unsigned freshRows = fresh ? FirstReachedFineRows(coarseRow) : 0u;
          auto targets = [&](std::vector<float>& rows, float* out[4]) {
            for (int l = 0; l < 4; l++) {
              const int k = 2 * coarseRow - 1 + l;
              out[l] = k >= 0 && k < 2 * coarseHeight ? rows.data() + static_cast<size_t>(l) * fineWidth : nullptr;
            }
          };
          float* wholeRows[4];
          float* partRows[4];
          targets(whole, wholeRows);
          targets(inParts, partRows);
          float* weighted = AllocateAlignedFloats(coarseWidth);
          ProlongChannel(coarse.data(), coarseWidth, coarseHeight, coarseRow, wholeRows, prolongX, prolongY, weighted,
                         false, freshRows);
          const int count = static_cast<int>(parts.bounds.size()) - 1;
          for (int i = 0; i < count; i++) {
            const int p = rightFirst ? count - 1 - i : i;
            const int from = 2 * parts.bounds[p], to = 2 * parts.bounds[p + 1];
            std::vector<float> before = inParts;
            for (int x = 0; x < coarseWidth; x++) weighted[x] = std::nanf("");
            ProlongColumns(coarse.data(), coarseWidth, coarseHeight, coarseRow, partRows, prolongX, prolongY, weighted,
                           false, freshRows, from, to);
            for (int l = 0; l < 4; l++)
              for (int x = 0; x < fineWidth; x++) {
                const size_t at = static_cast<size_t>(l) * fineWidth + x;
                if ((x < from || x >= to) && memcmp(&before[at], &inParts[at], sizeof(float)) != 0)
                  FAIL() << "fine row " << l << ", column " << x << " written by part " << from << " .. " << to;
              }
          }
          FreeAlignedFloats(weighted);
          ASSERT_EQ(memcmp(whole.data(), inParts.data(), sizeof(float) * whole.size()), 0);
          EXPECT_NE(memcmp(whole.data(), start.data(), sizeof(float) * whole.size()), 0) << "the rows were prolonged into";
        }
}

INSTANTIATE_TEST_SUITE_P(Widths, TransferKernels, ::testing::Bool(), KernelWidthName);

}  // namespace
