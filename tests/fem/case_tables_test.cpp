// Tests of boundary cases, the five-case mass, stiffness and divergence tables and the divergence stencils.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fem/case_tables.h"
#include "fem/element_integrals.h"

namespace {

// The tables every size of five or more pixels must give.
const double kMass[5][5] = {{0, 0, 23.0 / 30, 9.0 / 40, 1.0 / 120},
                            {0, 9.0 / 40, 11.0 / 20, 13.0 / 60, 1.0 / 120},
                            {1.0 / 120, 13.0 / 60, 11.0 / 20, 13.0 / 60, 1.0 / 120},
                            {1.0 / 120, 13.0 / 60, 11.0 / 20, 9.0 / 40, 0},
                            {1.0 / 120, 9.0 / 40, 23.0 / 30, 0, 0}};
// Rows are boundary cases and column o is the neighbour at offset o - 2, as in the mass table.
// Each row sums to zero, for example 2/3 - 1/2 - 1/6 in case 0, and row 4 is row 0 reversed.
const double kStiffness[5][5] = {{0, 0, 2.0 / 3, -1.0 / 2, -1.0 / 6},
                                 {0, -1.0 / 2, 1, -1.0 / 3, -1.0 / 6},
                                 {-1.0 / 6, -1.0 / 3, 1, -1.0 / 3, -1.0 / 6},
                                 {-1.0 / 6, -1.0 / 3, 1, -1.0 / 2, 0},
                                 {-1.0 / 6, -1.0 / 2, 2.0 / 3, 0, 0}};
// Column g is the gradient sample at offset g - 2 from the pixel, so columns 1 and 2 are the
// samples on its left and right. There are four because samples sit between pixels. Mirroring a
// row reverses it and flips its signs: case 0 ends in -2/3, -1/6 and case 4 starts with 1/6, 2/3.
const double kDivergence[5][4] = {{0, 0, -2.0 / 3, -1.0 / 6},
                                  {0, 1.0 / 2, -1.0 / 2, -1.0 / 6},
                                  {1.0 / 6, 1.0 / 2, -1.0 / 2, -1.0 / 6},
                                  {1.0 / 6, 1.0 / 2, -1.0 / 2, 0},
                                  {1.0 / 6, 2.0 / 3, 0, 0}};
// Sums of stiffness in one direction times mass in the other, taken from the interior rows. The
// corner is 2 * (-1/6) * (1/120) = -1/360 and the centre 2 * 1 * (11/20) = 11/10.
const double kLaplacian[5][5] = {{-1.0 / 360, -7.0 / 180, -1.0 / 12, -7.0 / 180, -1.0 / 360},
                                 {-7.0 / 180, -13.0 / 90, 1.0 / 30, -13.0 / 90, -7.0 / 180},
                                 {-1.0 / 12, 1.0 / 30, 11.0 / 10, 1.0 / 30, -1.0 / 12},
                                 {-7.0 / 180, -13.0 / 90, 1.0 / 30, -13.0 / 90, -7.0 / 180},
                                 {-1.0 / 360, -7.0 / 180, -1.0 / 12, -7.0 / 180, -1.0 / 360}};

// Leaves room for single-precision rounding: floats just above 1, the largest table entry, are
// about 1.2e-7 apart.
constexpr double kFloatTolerance = 2e-7;
constexpr double kDoubleTolerance = 1e-14;

TEST(BoundaryCaseTest, CasesOfEachPosition) {
  struct Case {
    int j, n, expected;
  };
  // Cases 0 and 1 are the first two pixels, 3 and 4 the last two, and 2 is everything between.
  // Where these overlap, the low side wins: pixel 1 of 2 is case 1 although it is the last, and
  // pixel 1 of 3 is case 1 although it is second to last. Case 2 first appears at five pixels.
  const Case cases[] = {{0, 10, 0}, {1, 10, 1}, {2, 10, 2}, {7, 10, 2}, {8, 10, 3}, {9, 10, 4},
                        {0, 5, 0},  {1, 5, 1},  {2, 5, 2},  {3, 5, 3},  {4, 5, 4},  {0, 4, 0},
                        {1, 4, 1},  {2, 4, 3},  {3, 4, 4},  {0, 3, 0},  {1, 3, 1},  {2, 3, 4},
                        {0, 2, 0},  {1, 2, 1},  {0, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(BoundaryCase(c.j, c.n), c.expected) << c.j << " of " << c.n;
}

TEST(BoundaryTypeTest, DisplayNames) {
  // The enumerators index the name array directly, so reordering either one without the other
  // fails here.
  EXPECT_STREQ(BoundaryTypeNames[ZeroValues], "Zero Boundary Values");
  EXPECT_STREQ(BoundaryTypeNames[ZeroDerivatives], "Zero Boundary Derivatives");
  EXPECT_STREQ(BoundaryTypeNames[Periodic], "Periodic Boundary");
}

class LargeSizeTablesTest : public testing::TestWithParam<int> {};

// The tables must not depend on the size from five pixels up, so one set of expected values serves
// every parameter. Mass and divergence are built in both precisions, each held to its own
// tolerance.
TEST_P(LargeSizeTablesTest, MassStiffnessAndDivergence) {
  int n = GetParam();
  float mass[5][5];
  double massDouble[5][5], stiffness[5][5], secondByValue[5][5], valueBySecond[5][5];
  float divergence[5][4];
  double divergenceDouble[5][4];
  // The divergence table is sized by its gradient samples, one fewer than the pixels.
  BuildDivergenceTable(n - 1, divergenceDouble);
  BuildMassTable(n, mass);
  BuildDerivativeTable(n, 0, 0, false, massDouble);
  BuildDerivativeTable(n, 1, 1, false, stiffness);
  // Integrating by parts turns a second derivative against a value into minus the product of two
  // first derivatives. Both orders must therefore give the negated stiffness table, with no
  // boundary term left over even in the edge cases.
  BuildDerivativeTable(n, 2, 0, false, secondByValue);
  BuildDerivativeTable(n, 0, 2, false, valueBySecond);
  BuildDivergenceTable(n - 1, divergence);
  for (int c = 0; c < 5; c++) {
    double massSum = 0, stiffnessSum = 0;
    for (int o = 0; o < 5; o++) {
      EXPECT_NEAR(mass[c][o], kMass[c][o], kFloatTolerance) << "mass case " << c << " offset " << o;
      EXPECT_NEAR(massDouble[c][o], kMass[c][o], kDoubleTolerance) << "case " << c << " offset " << o;
      EXPECT_NEAR(stiffness[c][o], kStiffness[c][o], kDoubleTolerance) << "case " << c << " offset " << o;
      EXPECT_NEAR(secondByValue[c][o], -kStiffness[c][o], kDoubleTolerance) << "case " << c << " offset " << o;
      EXPECT_NEAR(valueBySecond[c][o], -kStiffness[c][o], kDoubleTolerance) << "case " << c << " offset " << o;
      massSum += massDouble[c][o];
      stiffnessSum += stiffness[c][o];
    }
    // A mass row sums to one and a stiffness row to zero, so a constant image keeps its value
    // under the first and vanishes under the second. In case 0 the mass sum is 92/120 + 27/120 +
    // 1/120 = 1.
    EXPECT_NEAR(massSum, 1, kDoubleTolerance);
    EXPECT_NEAR(stiffnessSum, 0, kDoubleTolerance);
    for (int g = 0; g < 4; g++) {
      EXPECT_NEAR(divergence[c][g], kDivergence[c][g], kFloatTolerance) << "divergence case " << c << " sample " << g;
      EXPECT_NEAR(divergenceDouble[c][g], kDivergence[c][g], kDoubleTolerance) << "case " << c << " sample " << g;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeSizeTablesTest, testing::Values(5, 6, 7, 16, 33, 1000));

// Rows of the tables of small sizes; the rows not listed must be zero.
struct SmallSizeRow {
  const char* table;  // "mass", "stiffness" or "divergence"
  int n;
  // The boundary case that indexes the table, not a pixel position.
  int row;
  // Five values for mass and stiffness, four for divergence.
  std::vector<double> values;
};

// At these sizes one pixel can own two rows. With two pixels, pixel 0 is both first and second to
// last, so rows 0 and 3 are equal, and rows 1 and 4 both describe pixel 1. With three, rows 1 and
// 3 both describe the middle pixel.
const SmallSizeRow kSmallSizeRows[] = {
    {"mass", 1, 0, {0, 0, 1, 0, 0}},
    {"mass", 1, 4, {0, 0, 1, 0, 0}},
    {"mass", 2, 0, {0, 0, 23.0 / 30, 7.0 / 30, 0}},
    {"mass", 2, 3, {0, 0, 23.0 / 30, 7.0 / 30, 0}},
    {"mass", 2, 1, {0, 7.0 / 30, 23.0 / 30, 0, 0}},
    {"mass", 2, 4, {0, 7.0 / 30, 23.0 / 30, 0, 0}},
    {"stiffness", 2, 0, {0, 0, 2.0 / 3, -2.0 / 3, 0}},
    {"stiffness", 2, 3, {0, 0, 2.0 / 3, -2.0 / 3, 0}},
    {"stiffness", 2, 1, {0, -2.0 / 3, 2.0 / 3, 0, 0}},
    {"stiffness", 2, 4, {0, -2.0 / 3, 2.0 / 3, 0, 0}},
    {"divergence", 2, 0, {0, 0, -2.0 / 3, 0}},
    {"divergence", 2, 3, {0, 0, -2.0 / 3, 0}},
    {"divergence", 2, 1, {0, 2.0 / 3, 0, 0}},
    {"divergence", 2, 4, {0, 2.0 / 3, 0, 0}},
    {"mass", 3, 0, {0, 0, 23.0 / 30, 9.0 / 40, 1.0 / 120}},
    {"mass", 3, 1, {0, 9.0 / 40, 11.0 / 20, 9.0 / 40, 0}},
    {"mass", 3, 3, {0, 9.0 / 40, 11.0 / 20, 9.0 / 40, 0}},
    {"mass", 3, 4, {1.0 / 120, 9.0 / 40, 23.0 / 30, 0, 0}},
    {"stiffness", 3, 0, {0, 0, 2.0 / 3, -1.0 / 2, -1.0 / 6}},
    {"stiffness", 3, 1, {0, -1.0 / 2, 1, -1.0 / 2, 0}},
    {"stiffness", 3, 3, {0, -1.0 / 2, 1, -1.0 / 2, 0}},
    {"stiffness", 3, 4, {-1.0 / 6, -1.0 / 2, 2.0 / 3, 0, 0}},
    {"mass", 4, 0, {0, 0, 23.0 / 30, 9.0 / 40, 1.0 / 120}},
    {"mass", 4, 1, {0, 9.0 / 40, 11.0 / 20, 13.0 / 60, 1.0 / 120}},
    {"mass", 4, 3, {1.0 / 120, 13.0 / 60, 11.0 / 20, 9.0 / 40, 0}},
    {"mass", 4, 4, {1.0 / 120, 9.0 / 40, 23.0 / 30, 0, 0}},
    {"stiffness", 4, 1, {0, -1.0 / 2, 1, -1.0 / 3, -1.0 / 6}},
    {"stiffness", 4, 3, {-1.0 / 6, -1.0 / 3, 1, -1.0 / 2, 0}},
    {"divergence", 4, 1, {0, 1.0 / 2, -1.0 / 2, -1.0 / 6}},
    {"divergence", 4, 3, {1.0 / 6, 1.0 / 2, -1.0 / 2, 0}},
};

// Rows that must stay zero at small sizes.
struct ZeroRow {
  const char* table;
  int n;
  int row;
};

std::vector<ZeroRow> SmallSizeZeroRows() {
  std::vector<ZeroRow> rows = {{"mass", 1, 1}, {"mass", 1, 2}, {"mass", 1, 3}};
  // A single pixel has no neighbour to differ from and n - 1 = 0 gradient samples, so all five
  // rows are zero.
  for (const char* table : {"stiffness", "divergence"})
    for (int c = 0; c < 5; c++) rows.push_back({table, 1, c});
  // With two to four pixels no position has case 2, so the interior row is left unfilled.
  for (const char* table : {"mass", "stiffness", "divergence"})
    for (int n = 2; n <= 4; n++) rows.push_back({table, n, 2});
  return rows;
}

// Row `row` of the named table built for n pixels, as doubles.
std::vector<double> TableRow(const std::string& table, int n, int row) {
  // Any name other than "mass" and "stiffness" falls through to the divergence table, whose rows
  // have four entries instead of five.
  if (table == "mass") {
    float mass[5][5];
    BuildMassTable(n, mass);
    // Widening keeps the single-precision rounding, so callers comparing nonzero mass values need
    // the float tolerance.
    return std::vector<double>(mass[row], mass[row] + 5);
  }
  if (table == "stiffness") {
    double stiffness[5][5];
    BuildDerivativeTable(n, 1, 1, false, stiffness);
    return std::vector<double>(stiffness[row], stiffness[row] + 5);
  }
  // The double-precision table, which the single-precision one must equal to its rounding.
  float divergence[5][4];
  double divergenceDouble[5][4];
  BuildDivergenceTable(n - 1, divergence);
  BuildDivergenceTable(n - 1, divergenceDouble);
  for (int o = 0; o < 4; o++) EXPECT_EQ(divergence[row][o], static_cast<float>(divergenceDouble[row][o]));
  return std::vector<double>(divergenceDouble[row], divergenceDouble[row] + 4);
}

TEST(SmallSizeTablesTest, SpecialRows) {
  for (const SmallSizeRow& expected : kSmallSizeRows) {
    std::vector<double> row = TableRow(expected.table, expected.n, expected.row);
    // Stops before the loop indexes expected.values by the length of the built row.
    ASSERT_EQ(row.size(), expected.values.size());
    for (size_t o = 0; o < row.size(); o++)
      EXPECT_NEAR(row[o], expected.values[o], kFloatTolerance)
          << expected.table << " N " << expected.n << " row " << expected.row << " slot " << o;
  }
}

TEST(SmallSizeTablesTest, RowsLeftZero) {
  for (const ZeroRow& zero : SmallSizeZeroRows()) {
    std::vector<double> row = TableRow(zero.table, zero.n, zero.row);
    for (size_t o = 0; o < row.size(); o++)
      EXPECT_NEAR(row[o], 0.0, kDoubleTolerance) << zero.table << " N " << zero.n << " row " << zero.row << " slot " << o;
  }
}

// Compares each table row, found through BoundaryCase, with the same row integrated directly for
// that pixel. Sizes 1 to 9 cover the overlapping small cases as well as sizes where one row serves
// several pixels: at n = 9, pixels 2 to 6 all read row 2.
TEST(SmallSizeTablesTest, LookupThroughBoundaryCaseFindsTheRowOfThatPixel) {
  PixelPairIntegrals massIntegrals = MakePixelPairIntegrals(0, 0);
  PixelPairIntegrals stiffnessIntegrals = MakePixelPairIntegrals(1, 1);
  GradientPixelIntegrals divergenceIntegrals = MakeGradientPixelIntegrals();
  for (int n = 1; n <= 9; n++) {
    float mass[5][5], divergence[5][4];
    double stiffness[5][5];
    BuildMassTable(n, mass);
    BuildDerivativeTable(n, 1, 1, false, stiffness);
    BuildDivergenceTable(n - 1, divergence);
    ElementFamily pixel = PixelFamily(n), gradient = GradientFamily(n);
    for (int j = 0; j < n; j++) {
      int c = BoundaryCase(j, n);
      DomainRowEntry<float> massRow[5], divergenceRow[4];
      DomainRowEntry<double> stiffnessRow[5];
      IntegrateRow(massIntegrals, pixel, pixel, j, static_cast<float>(n), massRow);
      IntegrateRow(stiffnessIntegrals, pixel, pixel, j, static_cast<double>(n), stiffnessRow);
      IntegrateRow(divergenceIntegrals, gradient, pixel, j, static_cast<float>(n), divergenceRow);
      for (int o = 0; o < 5; o++) {
        // Equality is exact, so the pixel a table row was built from must give the same bits as
        // every other pixel sharing its case.
        EXPECT_EQ(mass[c][o], massRow[o].value) << "N " << n << " j " << j << " offset " << o;
        EXPECT_EQ(stiffness[c][o], stiffnessRow[o].value) << "N " << n << " j " << j << " offset " << o;
      }
      for (int o = 0; o < 4; o++) EXPECT_EQ(divergence[c][o], divergenceRow[o].value) << "N " << n << " j " << j;
    }
  }
}

TEST(DerivativeTableTest, NegateFlipsEverySignIncludingZeros) {
  const int orders[][2] = {{0, 0}, {1, 1}, {2, 0}};
  for (int n : {1, 2, 3, 4, 8}) {
    for (const auto& order : orders) {
      double plain[5][5], negated[5][5];
      BuildDerivativeTable(n, order[0], order[1], false, plain);
      BuildDerivativeTable(n, order[0], order[1], true, negated);
      for (int c = 0; c < 5; c++)
        for (int o = 0; o < 5; o++) {
          EXPECT_EQ(negated[c][o], -plain[c][o]);
          // The equality above cannot see the sign of a zero, since 0.0 == -0.0. The sign bit can,
          // and it matters most at n = 1, where the whole stiffness table is zero.
          EXPECT_NE(std::signbit(negated[c][o]), std::signbit(plain[c][o]))
              << "N " << n << " orders " << order[0] << order[1] << " case " << c << " offset " << o;
        }
    }
  }
}

TEST(LaplacianStencilTest, InteriorStencilFromTheCaseTables) {
  double mass[5][5], stiffness[5][5];
  BuildDerivativeTable(12, 0, 0, false, mass);
  BuildDerivativeTable(12, 1, 1, false, stiffness);
  double sum = 0;
  for (int dy = 0; dy < 5; dy++)
    for (int dx = 0; dx < 5; dx++) {
      // Row 2 is the interior case. One step up in the pixel's own column this gives 1 * 13/60 +
      // 11/20 * (-1/3) = 1/30.
      double value = stiffness[2][dx] * mass[2][dy] + mass[2][dx] * stiffness[2][dy];
      EXPECT_NEAR(value, kLaplacian[dy][dx], kDoubleTolerance) << "dy " << dy - 2 << " dx " << dx - 2;
      sum += value;
    }
  // Follows from the row sums: stiffness adds to 0 and mass to 1, so each product adds to 0.
  EXPECT_NEAR(sum, 0, kDoubleTolerance);
}

// The parameter is height first, then width.
class DivergenceStencilsTest : public testing::TestWithParam<std::pair<int, int>> {};

// The expected rows of a size: the large-size rows, or for two pixels the rows given above.
void ExpectedTables(int n, double mass[5][5], double divergence[5][4]) {
  for (int c = 0; c < 5; c++) {
    for (int o = 0; o < 5; o++) mass[c][o] = kMass[c][o];
    for (int o = 0; o < 4; o++) divergence[c][o] = kDivergence[c][o];
  }
  if (n >= 5) return;
  // A fatal assertion returns from this helper only; the calling test would go on with the
  // large-size rows.
  ASSERT_EQ(n, 2) << "only sizes 2 and 5 or more have expectations here";
  for (int c = 0; c < 5; c++) {
    // Clearing first leaves row 2, which has no entry for two pixels, expected as zero.
    for (int o = 0; o < 5; o++) mass[c][o] = 0;
    for (int o = 0; o < 4; o++) divergence[c][o] = 0;
  }
  for (const SmallSizeRow& row : kSmallSizeRows) {
    if (row.n != 2) continue;
    if (std::string(row.table) == "mass")
      for (int o = 0; o < 5; o++) mass[row.row][o] = row.values[static_cast<size_t>(o)];
    if (std::string(row.table) == "divergence")
      for (int o = 0; o < 4; o++) divergence[row.row][o] = row.values[static_cast<size_t>(o)];
  }
}

TEST_P(DivergenceStencilsTest, LayoutAndValues) {
  int height = GetParam().first, width = GetParam().second;
  std::vector<float> stencils = BuildDivergenceStencils(height, width);
  // The last stencil read is case 4 in both directions, at index 4 + kDivergenceCaseSlots * 4, so
  // the vector may end there without padding after the last x case.
  ASSERT_GE(stencils.size(), static_cast<size_t>(kDivergenceStencilFloats * (kDivergenceCaseSlots * 4 + 5)));
  double massX[5][5], divergenceX[5][4], massY[5][5], divergenceY[5][4];
  // Width governs the x tables and height the y tables. Only the sizes with a 2 can reveal a swap,
  // because from five pixels up both directions expect the same rows.
  ExpectedTables(width, massX, divergenceX);
  ExpectedTables(height, massY, divergenceY);
  for (int cx = 0; cx < 5; cx++)
    for (int cy = 0; cy < 5; cy++) {
      // The y case varies fastest, and x cases are kDivergenceCaseSlots stencils apart.
      const float* stencil = &stencils[static_cast<size_t>(kDivergenceStencilFloats * (cy + kDivergenceCaseSlots * cx))];
      // The first 20 floats weight the x gradient: divergence along x times mass along y, with y
      // varying fastest.
      for (int xo = 0; xo < 4; xo++)
        for (int yo = 0; yo < 5; yo++)
          EXPECT_NEAR(stencil[5 * xo + yo], divergenceX[cx][xo] * massY[cy][yo], 3e-7)
              << "X part cx " << cx << " cy " << cy << " x " << xo - 2 << " y " << yo - 2;
      // The next 20 weight the y gradient with the roles exchanged, so the stride per x offset
      // drops from 5 to 4.
      for (int xo = 0; xo < 5; xo++)
        for (int yo = 0; yo < 4; yo++)
          EXPECT_NEAR(stencil[20 + 4 * xo + yo], massX[cx][xo] * divergenceY[cy][yo], 3e-7)
              << "Y part cx " << cx << " cy " << cy << " x " << xo - 2 << " y " << yo - 2;
    }
  // The sixth slot of every x case is padding.
  for (int cx = 0; cx < 4; cx++)
    for (int f = 0; f < kDivergenceStencilFloats; f++)
      EXPECT_EQ(stencils[static_cast<size_t>(kDivergenceStencilFloats * (5 + kDivergenceCaseSlots * cx) + f)], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DivergenceStencilsTest,
                         testing::Values(std::make_pair(7, 9), std::make_pair(64, 5), std::make_pair(2, 12),
                                         std::make_pair(9, 2)));

TEST(DivergenceStencilsTest, InteriorSampleRightOfThePixel) {
  std::vector<float> stencils = BuildDivergenceStencils(20, 20);
  const float* interior = &stencils[static_cast<size_t>(kDivergenceStencilFloats * (2 + kDivergenceCaseSlots * 2))];
  // Slot 2 is offset 0 in both directions: divergence -1/2 times mass 11/20 gives -11/40.
  EXPECT_NEAR(interior[5 * 2 + 2], -11.0 / 40, 1e-7);
  // The Y part mirrors it: the sample just below the pixel in the pixel's own column.
  EXPECT_NEAR(interior[20 + 4 * 2 + 2], -11.0 / 40, 1e-7);
}

}  // namespace
