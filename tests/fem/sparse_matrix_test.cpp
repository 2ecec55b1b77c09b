// Tests of row-sparse products, one-dimensional sparse rows and the assembled coarse-grid operator.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fem/case_tables.h"
#include "fem/sparse_matrix.h"

namespace {

// Follows the sparse operator from its storage to the assembled coarse grid. Dense vectors and
// hand-filled rows come first and fix what a product does with repeated indices and with those
// outside the vector. BuildSparseRows is then compared with the case tables, and
// AssembleCoarseMatrix, which stores 25 entries a row, is checked by its sums, its corner row and
// its interior rows. Rows filled by hand need Resize first, while the builders are handed an empty
// matrix.
DenseVector Vector(std::vector<double> values) {
  DenseVector v;
  v.values = std::move(values);
  return v;
}

TEST(DenseVectorTest, ResizeLeavesZeros) {
  DenseVector v = Vector({1, 2, 3});
  // Resizing to the length it already has must still clear the old 1, 2, 3.
  v.Resize(3);
  for (unsigned i = 0; i < 3; i++) EXPECT_EQ(v[i], 0.0);
  v.Resize(5);
  EXPECT_EQ(v.size(), 5u);
  for (unsigned i = 0; i < 5; i++) EXPECT_EQ(v[i], 0.0);
}

TEST(DenseVectorTest, Operations) {
  // The result starts empty, so Scale has to give it the length of its input.
  DenseVector u = Vector({1, -2, 0.5}), v = Vector({4, 3, -2}), result;
  Scale(-2, u, result);
  EXPECT_EQ(result.values, (std::vector<double>{-2, 4, -1}));
  Add(u, v, result);
  EXPECT_EQ(result.values, (std::vector<double>{5, 1, -1.5}));
  Subtract(u, v, result);
  EXPECT_EQ(result.values, (std::vector<double>{-3, -5, 2.5}));
  EXPECT_EQ(Dot(u, v), 4 - 6 - 1);
  // In place: the result may be an input.
  Add(u, u, u);
  EXPECT_EQ(u.values, (std::vector<double>{2, -4, 1}));
}

TEST(RowSparseMatrixTest, ProductSkipsIndicesOutsideTheVectorAndAddsDuplicates) {
  RowSparseMatrix matrix;
  Resize(matrix, 3);
  // Index -1 is skipped, so row 0 gives 2 * 1 + 1 * 100 = 102. In row 1 the repeated index adds up
  // to 2 * 10, and index 3, one past the end, is skipped.
  matrix.rowEntries[0] = {{0, 2}, {2, 1}, {-1, 100}};
  matrix.rowEntries[1] = {{1, 1}, {1, 1}, {3, 100}};
  // Row 2 stays empty.
  DenseVector x = Vector({1, 10, 100}), y;
  Multiply(matrix, x, y);
  EXPECT_EQ(y.values, (std::vector<double>{102, 20, 0}));
  // The shifted product adds the mean of x, (1 + 10 + 100) / 3 = 37, to every row, the empty one
  // included.
  MultiplyShifted(matrix, x, y);
  EXPECT_EQ(y.values, (std::vector<double>{102 + 37, 20 + 37, 37}));
}

TEST(RowSparseMatrixTest, ResizeReplacesRows) {
  RowSparseMatrix matrix;
  Resize(matrix, 2);
  matrix.rowEntries[1] = {{0, 5}};
  Resize(matrix, 4);
  EXPECT_EQ(matrix.rows, 4);
  ASSERT_EQ(matrix.rowEntries.size(), 4u);
  for (const std::vector<SparseEntry>& row : matrix.rowEntries) EXPECT_TRUE(row.empty());
  Resize(matrix, 0);
  EXPECT_EQ(matrix.rows, 0);
  EXPECT_TRUE(matrix.rowEntries.empty());
}

TEST(SparseRowsTest, RowsAreTheCaseTableRowsWithNeighbourIndices) {
  const int orders[][2] = {{0, 0}, {1, 1}, {2, 0}};
  for (int n : {1, 2, 3, 4, 5, 9}) {
    for (const auto& order : orders) {
      for (bool negate : {false, true}) {
        double table[5][5];
        BuildDerivativeTable(n, order[0], order[1], negate, table);
        RowSparseMatrix matrix;
        BuildSparseRows(matrix, n, order[0], order[1], negate, n);
        ASSERT_EQ(matrix.rows, n);
        for (int j = 0; j < n; j++) {
          const std::vector<SparseEntry>& row = matrix.rowEntries[static_cast<size_t>(j)];
          // A row keeps five entries even at the edge, where those outside carry index 0 and a
          // zero value, so they add nothing to a product with finite values.
          ASSERT_EQ(row.size(), 5u);
          for (int o = 0; o < 5; o++) {
            int neighbour = j + o - 2;
            bool inside = neighbour >= 0 && neighbour < n;
            EXPECT_EQ(row[o].index, inside ? neighbour : 0) << "N " << n << " j " << j << " o " << o;
            EXPECT_EQ(row[o].value, table[BoundaryCase(j, n)][o]) << "N " << n << " j " << j << " o " << o;
            if (!inside) {
              // -0.0 equals 0.0 in the comparison above, so the sign bit is checked apart:
              // negation applies to the outside zeros too.
              EXPECT_EQ(std::signbit(row[o].value), negate);
            }
          }
        }
      }
    }
  }
}

// Row and column sums of the assembled operator.
void ExpectZeroRowAndColumnSums(const RowSparseMatrix& matrix, int size, const char* what) {
  std::vector<double> columnSums(static_cast<size_t>(size), 0.0);
  for (int r = 0; r < matrix.rows; r++) {
    double rowSum = 0;
    for (const SparseEntry& entry : matrix.rowEntries[static_cast<size_t>(r)]) {
      // A failed range check leaves the helper before the index could reach columnSums.
      ASSERT_GE(entry.index, 0) << what;
      ASSERT_LT(entry.index, size) << what;
      rowSum += entry.value;
      columnSums[static_cast<size_t>(entry.index)] += entry.value;
    }
    // A zero row sum means that a constant image gives zero; zero column sums mean that the
    // entries of a product sum to zero.
    EXPECT_NEAR(rowSum, 0, 1e-14) << what << " row " << r;
  }
  for (int c = 0; c < size; c++) EXPECT_NEAR(columnSums[static_cast<size_t>(c)], 0, 1e-14) << what << " column " << c;
}

TEST(CoarseMatrixTest, RowsAndColumnsSumToZero) {
  const int sizes[][2] = {{1, 1}, {4, 3}, {2, 7}, {5, 5}, {8, 6}, {3, 1}};
  for (const auto& size : sizes) {
    int width = size[0], height = size[1];
    for (bool firstOrder : {true, false}) {
      RowSparseMatrix matrix;
      AssembleCoarseMatrix(width, height, matrix, firstOrder, false, width, height);
      ASSERT_EQ(matrix.rows, width * height);
      for (const std::vector<SparseEntry>& row : matrix.rowEntries) ASSERT_EQ(row.size(), 25u);
      std::string what = std::to_string(width) + "x" + std::to_string(height) + (firstOrder ? " first" : " second");
      ExpectZeroRowAndColumnSums(matrix, width * height, what.c_str());
    }
  }
}

TEST(CoarseMatrixTest, SinglePixelHasNoStiffness) {
  RowSparseMatrix matrix;
  AssembleCoarseMatrix(1, 1, matrix, true, false, 1, 1);
  ASSERT_EQ(matrix.rows, 1);
  ASSERT_EQ(matrix.rowEntries[0].size(), 25u);
  for (const SparseEntry& entry : matrix.rowEntries[0]) {
    EXPECT_EQ(entry.index, 0);
    EXPECT_NEAR(entry.value, 0, 1e-14);
  }
  // With no stiffness only the added mean is left, and the mean of one value is that value.
  DenseVector x = Vector({3.5}), y;
  MultiplyShifted(matrix, x, y);
  EXPECT_NEAR(y[0], 3.5, 1e-14);
}

TEST(CoarseMatrixTest, CornerRowOfFourByThreeReachesOnlyInsideNeighbours) {
  RowSparseMatrix matrix;
  AssembleCoarseMatrix(4, 3, matrix, true, false, 4, 3);
  ASSERT_EQ(matrix.rows, 12);
  const std::vector<SparseEntry>& corner = matrix.rowEntries[0];
  for (int jy = 0; jy < 5; jy++)
    for (int jx = 0; jx < 5; jx++) {
      // Slot 5 * jy + jx holds offset (jx - 2, jy - 2). Offset (2, 1) is slot 5 * 3 + 4 = 19 and
      // reaches matrix column 4 * 1 + 2 = 6.
      const SparseEntry& entry = corner[static_cast<size_t>(5 * jy + jx)];
      int dx = jx - 2, dy = jy - 2;
      if (dx < 0 || dy < 0) {
        EXPECT_EQ(entry.value, 0.0) << "dx " << dx << " dy " << dy;
      } else {
        EXPECT_NE(entry.value, 0.0) << "dx " << dx << " dy " << dy;
        EXPECT_EQ(entry.index, 4 * dy + dx);
      }
    }
}

TEST(CoarseMatrixTest, InteriorRowIsTheLaplacianStencil) {
  // Every tap is stiffness times mass plus mass times stiffness: the centre is 2 * 1 * 11/20 =
  // 11/10 and a corner 2 * (-1/6) * (1/120) = -1/360.
  const double laplacian[5][5] = {{-1.0 / 360, -7.0 / 180, -1.0 / 12, -7.0 / 180, -1.0 / 360},
                                  {-7.0 / 180, -13.0 / 90, 1.0 / 30, -13.0 / 90, -7.0 / 180},
                                  {-1.0 / 12, 1.0 / 30, 11.0 / 10, 1.0 / 30, -1.0 / 12},
                                  {-7.0 / 180, -13.0 / 90, 1.0 / 30, -13.0 / 90, -7.0 / 180},
                                  {-1.0 / 360, -7.0 / 180, -1.0 / 12, -7.0 / 180, -1.0 / 360}};
  const int width = 9, height = 7;
  RowSparseMatrix matrix;
  AssembleCoarseMatrix(width, height, matrix, true, false, width, height);
  // Two samples of margin keep the whole 5 x 5 neighbourhood inside, which leaves 5 x 3 rows free
  // of reflection.
  for (int y = 2; y < height - 2; y++)
    for (int x = 2; x < width - 2; x++) {
      const std::vector<SparseEntry>& row = matrix.rowEntries[static_cast<size_t>(y * width + x)];
      for (int jy = 0; jy < 5; jy++)
        for (int jx = 0; jx < 5; jx++) {
          const SparseEntry& entry = row[static_cast<size_t>(5 * jy + jx)];
          EXPECT_EQ(entry.index, (y + jy - 2) * width + x + jx - 2);
          EXPECT_NEAR(entry.value, laplacian[jy][jx], 1e-14) << "x " << x << " y " << y;
        }
    }
  // Negated second-order assembly gives the same operator up to rounding.
  RowSparseMatrix secondOrder;
  // Integrating by parts turns the product of slopes into minus the value times the second
  // derivative. The reflected functions have zero slope at the edge, so no boundary term remains
  // and the border rows are compared as well.
  AssembleCoarseMatrix(width, height, secondOrder, false, true, width, height);
  for (int r = 0; r < matrix.rows; r++)
    for (int s = 0; s < 25; s++)
      EXPECT_NEAR(secondOrder.rowEntries[static_cast<size_t>(r)][static_cast<size_t>(s)].value,
                  matrix.rowEntries[static_cast<size_t>(r)][static_cast<size_t>(s)].value, 1e-14);
}

}  // namespace
