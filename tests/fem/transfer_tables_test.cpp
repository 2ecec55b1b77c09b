// Tests of the prolongation weights, the Galerkin coarsening of case tables and the prolongation of rows.
#include <gtest/gtest.h>

#include <vector>

#include "fem/case_tables.h"
#include "fem/prolong_row_oracle.h"
#include "fem/transfer_tables.h"

namespace {

using Rows = std::vector<std::vector<double>>;

// The row of a boundary case that no index of a small count falls into.
const std::vector<double> kZero = {0, 0, 0, 0};
// Slot k holds the weight with which coarse sample r enters fine sample 2r - 1 + k, so an interior
// sample reaches four fine ones.
const std::vector<double> kInterior = {0.25, 0.75, 0.75, 0.25};
// Fine sample -1 does not exist, hence the zero. Fine sample 0 has coarse sample 0 as its only
// source and takes it with weight 1, which keeps constants exact; kLast is the mirror image.
const std::vector<double> kFirst = {0, 1, 0.75, 0.25};
const std::vector<double> kLast = {0.25, 0.75, 1, 0};

// Compares whole tables, with exact equality because the weights are multiples of a quarter and
// have no rounding.
TEST(ProlongationTableTest, RowsOfEachCoarseCount) {
  struct Case {
    int coarseCount;
    Rows rows;
  };
  // Rows 0 and 1 stand for the first two indices, row 2 for the interior, rows 3 and 4 for the
  // last two. Small counts make them coincide or drop out: with 2 samples index 1 is already the
  // last, so row 1 is kLast and row 3 is kFirst, while the interior row stays zero until the count
  // reaches 5.
  const Case cases[] = {
      {1, {{0, 1, 1, 0}, kZero, kZero, kZero, {0, 1, 1, 0}}},
      {2, {kFirst, kLast, kZero, kFirst, kLast}},
      {3, {kFirst, kInterior, kZero, kInterior, kLast}},
      {4, {kFirst, kInterior, kZero, kInterior, kLast}},
      {5, {kFirst, kInterior, kInterior, kInterior, kLast}},
      {6, {kFirst, kInterior, kInterior, kInterior, kLast}},
      {37, {kFirst, kInterior, kInterior, kInterior, kLast}},
  };
  for (const Case& c : cases) {
    double table[5][4];
    EXPECT_EQ(BuildProlongationTable(c.coarseCount, table), 2 * c.coarseCount);
    for (int a = 0; a < 5; a++)
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(table[a][k], c.rows[static_cast<size_t>(a)][static_cast<size_t>(k)])
            << "count " << c.coarseCount << " row " << a << " slot " << k;
  }
}

// The weights into each fine sample sum to one and there are twice as many fine samples as coarse
// ones, so a coarse sample hands out 2 in total: 0.25 + 0.75 + 0.75 + 0.25. Counts below 5 are
// left out because their tables have zero rows.
TEST(ProlongationTableTest, EveryRowSumsToTwoForLargeCounts) {
  for (int count : {5, 8, 100}) {
    double table[5][4];
    BuildProlongationTable(count, table);
    for (int a = 0; a < 5; a++) EXPECT_EQ(table[a][0] + table[a][1] + table[a][2] + table[a][3], 2.0) << a;
  }
}

TEST(CoarsenCaseTableTest, StiffnessRowsForSixteenFineFunctions) {
  double stiffness[5][5], prolongation[5][4], coarse[5][5];
  BuildDerivativeTable(16, 1, 1, false, stiffness);
  BuildProlongationTable(8, prolongation);
  CoarsenCaseTable(stiffness, prolongation, 8, 16, coarse);
  // Each row sums to zero, since the stiffness of a constant vanishes: 1/3 - 1/4 - 1/12 = 0 in the
  // first. The zeros at the ends are offsets that would leave the index range, and the last two
  // rows mirror the first two.
  const double expected[5][5] = {{0, 0, 1.0 / 3, -1.0 / 4, -1.0 / 12},
                                 {0, -1.0 / 4, 1.0 / 2, -1.0 / 6, -1.0 / 12},
                                 {-1.0 / 12, -1.0 / 6, 1.0 / 2, -1.0 / 6, -1.0 / 12},
                                 {-1.0 / 12, -1.0 / 6, 1.0 / 2, -1.0 / 4, 0},
                                 {-1.0 / 12, -1.0 / 4, 1.0 / 3, 0, 0}};
  for (int a = 0; a < 5; a++)
    for (int o = 0; o < 5; o++) EXPECT_NEAR(coarse[a][o], expected[a][o], 1e-14) << "case " << a << " offset " << o;
}

class GalerkinIdentityTest : public testing::TestWithParam<int> {};

// Coarsening the fine mass and stiffness tables gives twice the mass table and half the stiffness
// table of the coarse count, and the index checks never trip.
TEST_P(GalerkinIdentityTest, CoarsenedTablesAreScaledCoarseTables) {
  int nc = GetParam(), nf = 2 * nc;
  double prolongation[5][4];
  ASSERT_EQ(BuildProlongationTable(nc, prolongation), nf);
  struct Case {
    int d;  // derivative order of both factors
    double factor;
  };
  // A coarse function is twice as wide as a fine one, so its integrals in fine units double, while
  // each derivative brings a factor 1/2. That gives 2 for the mass and 2 * 1/2 * 1/2 = 1/2 for the
  // stiffness.
  const Case cases[] = {{0, 2.0}, {1, 0.5}};
  for (const Case& c : cases) {
    double fine[5][5], expected[5][5], coarse[5][5];
    BuildDerivativeTable(nf, c.d, c.d, false, fine);
    BuildDerivativeTable(nc, c.d, c.d, false, expected);
    // The capture encloses the coarsening alone, so that a message it prints on stderr fails the
    // test even when the numbers agree.
    testing::internal::CaptureStderr();
    CoarsenCaseTable(fine, prolongation, nc, nf, coarse);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int a = 0; a < 5; a++)
      for (int o = 0; o < 5; o++)
        EXPECT_NEAR(coarse[a][o], c.factor * expected[a][o], 1e-13)
            << "order " << c.d << " nc " << nc << " case " << a << " offset " << o;
  }
}

// The counts 1 to 4, where boundary cases coincide or are missing, are all listed; the larger ones
// have all five cases.
INSTANTIATE_TEST_SUITE_P(CoarseCounts, GalerkinIdentityTest, testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 13, 50));

// A level of `width` x `height` samples in three planes, with guard samples around every row.
struct Level {
  static constexpr int kGuard = 4;
  int width, height, stride;
  std::vector<float> samples;

  // A row holds its three planes one after another, each `stride` samples long with its own
  // guards. A width of 4 gives a stride of 12 and 36 samples per row.
  Level(int w, int h) : width(w), height(h), stride(w + 2 * kGuard), samples(static_cast<size_t>(h) * 3 * stride, 0.0f) {}
  // Points at x = 0 of the first plane, past the left guard. Indices from -kGuard to width +
  // kGuard - 1 therefore stay within the same plane and row.
  float* Row(int y) { return &samples[static_cast<size_t>(y) * 3 * stride + kGuard]; }
  float& At(int channel, int y, int x) { return Row(y)[channel * stride + x]; }
};

// Prolongs coarse row r into the fine level, handing over the fine rows 2r - 1 .. 2r + 2 that exist.
void Prolong(Level& coarse, Level& fine, int r) {
  double px[5][4], py[5][4];
  BuildProlongationTable(coarse.width, px);
  BuildProlongationTable(coarse.height, py);
  float* fineRows[4];
  for (int l = 0; l < 4; l++) {
    // For r = 0 the first of the four is row -1, and for the last coarse row the fourth is row 2 *
    // height; both are handed over as null.
    int k = 2 * r - 1 + l;
    fineRows[l] = (k >= 0 && k < fine.height) ? fine.Row(k) : nullptr;
  }
  // A row index outside the level still needs a readable pointer, so row 0 stands in while r
  // itself is passed on unchanged.
  const float* coarseRow = (r >= 0 && r < coarse.height) ? coarse.Row(r) : coarse.Row(0);
  transfer_oracle::ProlongRow(coarseRow, coarse.stride, coarse.width, coarse.height, r, fineRows, fine.stride,
                              fine.height, px, py);
}

TEST(ProlongRowTest, ConstantCoarseLevelGivesTheConstantEverywhere) {
  const int sizes[][2] = {{1, 1}, {2, 3}, {4, 4}, {5, 7}, {16, 2}};
  const float values[3] = {1.0f, -3.5f, 200.25f};
  for (const auto& size : sizes) {
    Level coarse(size[0], size[1]), fine(2 * size[0], 2 * size[1]);
    for (int channel = 0; channel < 3; channel++)
      for (int y = 0; y < coarse.height; y++)
        for (int x = 0; x < coarse.width; x++) coarse.At(channel, y, x) = values[channel];
    // Contributions add up over the calls: fine row 1 gets 0.75 of coarse row 0 and 0.25 of coarse
    // row 1, so it reaches the constant only after both.
    for (int r = 0; r < coarse.height; r++) Prolong(coarse, fine, r);
    for (int channel = 0; channel < 3; channel++)
      for (int y = 0; y < fine.height; y++) {
        for (int x = 0; x < fine.width; x++)
          EXPECT_NEAR(fine.At(channel, y, x), values[channel], 1e-5f * std::abs(values[channel]))
              << size[0] << "x" << size[1] << " channel " << channel << " at " << x << "," << y;
        // The columns just outside the row are never touched.
        for (int g = 1; g <= Level::kGuard; g++) {
          EXPECT_EQ(fine.At(channel, y, -g), 0.0f);
          EXPECT_EQ(fine.At(channel, y, fine.width - 1 + g), 0.0f);
        }
      }
  }
}

TEST(ProlongRowTest, TouchesOnlyTheFineRowsOfTheCoarseRow) {
  const int coarseWidth = 4, coarseHeight = 6;
  struct Case {
    int r;
    int firstTouched, lastTouched;  // an empty range when last < first
  };
  // Coarse row r reaches fine rows 2r - 1 .. 2r + 2, cut at the borders: row 5 would reach 9 .. 12
  // but the last fine row is 11. For r = -1 and r = 6 one existing fine row is still handed over
  // (0 and 11), and it must stay untouched.
  const Case cases[] = {{0, 0, 2}, {1, 1, 4}, {3, 5, 8}, {5, 9, 11}, {-1, 0, -1}, {6, 0, -1}};
  for (const Case& c : cases) {
    Level coarse(coarseWidth, coarseHeight), fine(2 * coarseWidth, 2 * coarseHeight);
    // With ones everywhere and no negative weights nothing can cancel, so a fine row that received
    // something is non-zero.
    for (float& sample : coarse.samples) sample = 1.0f;
    Prolong(coarse, fine, c.r);
    for (int y = 0; y < fine.height; y++) {
      bool touched = false;
      for (int channel = 0; channel < 3; channel++)
        for (int x = 0; x < fine.width; x++) touched |= fine.At(channel, y, x) != 0.0f;
      EXPECT_EQ(touched, y >= c.firstTouched && y <= c.lastTouched) << "r " << c.r << " fine row " << y;
    }
  }
}

TEST(ProlongRowTest, SingleCoarseSampleSpreadsByTheWeights) {
  // Coarse sample (x = 2, y = 2) of an 8 x 8 coarse level reaches fine columns and rows 3 .. 6
  // with the interior weights in both directions.
  Level coarse(8, 8), fine(16, 16);
  coarse.At(1, 2, 2) = 4.0f;
  for (int r = 0; r < coarse.height; r++) Prolong(coarse, fine, r);
  const double weights[4] = {0.25, 0.75, 0.75, 0.25};
  for (int y = 0; y < fine.height; y++)
    for (int x = 0; x < fine.width; x++) {
      bool inside = y >= 3 && y <= 6 && x >= 3 && x <= 6;
      // The corner gets 4 * 0.25 * 0.25 = 0.25 and the middle 4 * 0.75 * 0.75 = 2.25, exact in
      // float, which permits the equality below. The weights are indexed only when `inside` holds.
      float expected = inside ? static_cast<float>(4.0 * weights[y - 3] * weights[x - 3]) : 0.0f;
      EXPECT_EQ(fine.At(1, y, x), expected) << x << "," << y;
      EXPECT_EQ(fine.At(0, y, x), 0.0f);
      EXPECT_EQ(fine.At(2, y, x), 0.0f);
    }
}

}  // namespace
