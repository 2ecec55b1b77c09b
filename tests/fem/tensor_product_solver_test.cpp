// Tests of the exact coarse solve: the symmetric eigen-decompositions and the tensor-product solver.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fem/case_tables.h"
#include "fem/sparse_matrix.h"
#include "fem/symmetric_eigen.h"
#include "fem/tensor_product_solver.h"
#include "fem/transfer_tables.h"

namespace {

// For the matrix with 2 on the diagonal and -1 beside it the eigenvalues are known in closed form,
// so the solver is checked against numbers rather than against itself. The formula grows with k,
// which also pins the ascending order of the values: n = 2 must give 1 and then 3. With n = 1
// there are no off-diagonal entries and the one value is 2.
TEST(SymmetricEigen, SecondDifferenceMatrixHasTheKnownSpectrum) {
  for (int n : {1, 2, 3, 7, 40}) {
    std::vector<double> matrix(static_cast<size_t>(n) * n, 0.0), values;
    for (int i = 0; i < n; i++) {
      matrix[i * n + i] = 2;
      if (i > 0) matrix[i * n + i - 1] = matrix[(i - 1) * n + i] = -1;
    }
    // SymmetricEigen replaces the matrix by its eigenvectors, vector k in column k, so the check
    // of A v = lambda v needs this copy of the input.
    std::vector<double> original = matrix;
    SymmetricEigen(n, matrix, values);
    for (int k = 0; k < n; k++) {
      EXPECT_NEAR(values[k], 2 - 2 * std::cos((k + 1) * M_PI / (n + 1)), 1e-13) << n << " " << k;
      // A v = lambda v for the returned column.
      for (int i = 0; i < n; i++) {
        double product = 0;
        for (int j = 0; j < n; j++) product += original[i * n + j] * matrix[j * n + k];
        EXPECT_NEAR(product, values[k] * matrix[i * n + k], 1e-13);
      }
    }
  }
}

// Checks both defining properties of the generalized problem on dense matrices: with the vectors
// as columns of V, V^T M V must be the identity and V^T S V the diagonal of the values. The
// matrices come from the same case tables that the tensor-product solver is given.
TEST(SymmetricEigen, GeneralizedVectorsAreMassOrthonormalAndDiagonaliseTheStiffness) {
  const int n = 30;
  double massTable[5][5], stiffnessTable[5][5];
  BuildDerivativeTable(n, 0, 0, false, massTable);
  BuildDerivativeTable(n, 1, 1, false, stiffnessTable);
  std::vector<double> mass(n * n, 0.0), stiffness(n * n, 0.0), vectors, values;
  for (int j = 0; j < n; j++)
    for (int o = 0; o < 5; o++) {
      // Slot o of a table row belongs to column j + o - 2, so the slots cover two neighbours on
      // either side. For j = 0 the slots 0 and 1 would fall on columns -2 and -1, and they are
      // skipped.
      int k = j + o - 2;
      if (k < 0 || k >= n) continue;
      mass[j * n + k] = massTable[BoundaryCase(j, n)][o];
      stiffness[j * n + k] = stiffnessTable[BoundaryCase(j, n)][o];
    }
  GeneralizedSymmetricEigen(n, stiffness, mass, 2, vectors, values);
  // A constant has no derivative, so the stiffness maps it to zero and the smallest value must be
  // zero, in first place.
  EXPECT_NEAR(values[0], 0, 1e-12);  // the constants
  for (int a = 0; a < n; a++)
    for (int b = 0; b < n; b++) {
      double vmv = 0, vsv = 0;
      for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
          vmv += vectors[i * n + a] * mass[i * n + j] * vectors[j * n + b];
          vsv += vectors[i * n + a] * stiffness[i * n + j] * vectors[j * n + b];
        }
      EXPECT_NEAR(vmv, a == b ? 1.0 : 0.0, 1e-12) << a << " " << b;
      EXPECT_NEAR(vsv, a == b ? values[a] : 0.0, 1e-12) << a << " " << b;
    }
}

// The four case tables of a level: those of the size itself, or (galerkin) the Galerkin
// coarsening of those of twice the size, as the level chain makes them.
struct LevelTables {
  double mx[5][5], sx[5][5], my[5][5], sy[5][5];
  LevelTables(int width, int height, bool galerkin) {
    // The Galerkin branch starts from the tables of 2n functions and coarsens them to n. This
    // leaves the mass doubled and the stiffness halved against the direct branch, so a product of
    // one mass and one stiffness entry keeps its scale: 2 * 0.5 = 1.
    auto make = [galerkin](int n, double mass[5][5], double stiffness[5][5]) {
      if (!galerkin) {
        BuildDerivativeTable(n, 0, 0, false, mass);
        BuildDerivativeTable(n, 1, 1, false, stiffness);
        return;
      }
      double fineMass[5][5], fineStiffness[5][5], prolong[5][4];
      BuildDerivativeTable(2 * n, 0, 0, false, fineMass);
      BuildDerivativeTable(2 * n, 1, 1, false, fineStiffness);
      BuildProlongationTable(n, prolong);
      CoarsenCaseTable(fineMass, prolong, n, 2 * n, mass);
      CoarsenCaseTable(fineStiffness, prolong, n, 2 * n, stiffness);
    };
    make(width, mx, sx);
    make(height, my, sy);
  }
};

struct Shape {
  int width, height;
};

// Every shape the level chains end on, from one pixel to long strips either way.
const Shape kShapes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {4, 1280}, {2560, 2},
                         {768, 13}, {52, 96}, {152, 104}, {20, 20}};

// Solves with both kinds of tables and judges the result by the solver's own residual, relative to
// the norm of the right-hand side. The second check fixes the constant part, which the stiffness
// alone cannot determine: the solution must have the same sum as b.
TEST(TensorProductSolver, SolvesEveryShapeToRoundOffWithTheSumOfTheRightHandSide) {
  // The fixed seed repeats the same right-hand sides on each run, so a failure can be reproduced.
  std::mt19937 generator(15);
  std::uniform_real_distribution<double> distribution(-1, 1);
  for (const Shape& shape : kShapes)
    for (bool galerkin : {false, true}) {
      LevelTables tables(shape.width, shape.height, galerkin);
      TensorProductSolver solver(shape.width, shape.height, tables.mx, tables.sx, tables.my, tables.sy);
      size_t count = static_cast<size_t>(shape.width) * shape.height;
      std::vector<double> b(count), u(count);
      double norm = 0, sum = 0, solutionSum = 0;
      for (double& value : b) {
        value = distribution(generator) + 3;  // a non-zero mean as well
        norm += value * value;
        sum += value;
      }
      solver.Solve(b.data(), u.data());
      for (double value : u) solutionSum += value;
      // Far below float round-off; the long pinned strips lose a few digits to their conditioning.
      EXPECT_LT(solver.ResidualNorm(b.data(), u.data()), 1e-9 * std::sqrt(norm))
          << shape.width << " x " << shape.height << (galerkin ? " galerkin" : "");
      EXPECT_NEAR(solutionSum, sum, 1e-9 * std::fabs(sum) + 1e-12);
    }
}

// The assembled coarse matrix (built from the element integrals, not from case tables) agrees.
TEST(TensorProductSolver, AgreesWithTheAssembledCoarseMatrix) {
  // One shape is a single pixel wide, where the tables of that direction have only one function.
  for (const Shape& shape : {Shape{6, 4}, Shape{1, 5}, Shape{12, 3}}) {
    LevelTables tables(shape.width, shape.height, false);
    TensorProductSolver solver(shape.width, shape.height, tables.mx, tables.sx, tables.my, tables.sy);
    RowSparseMatrix matrix;
    AssembleCoarseMatrix(shape.width, shape.height, matrix, true, false, shape.width, shape.height);
    DenseVector b, u, product;
    unsigned count = static_cast<unsigned>(shape.width * shape.height);
    b.Resize(count);
    u.Resize(count);
    for (unsigned i = 0; i < count; i++) b[i] = std::sin(1.7 * i) + 0.5;
    solver.Solve(b.values.data(), u.values.data());
    // Multiplying the solution back and comparing with b needs no second solver. The right-hand
    // side has a non-zero mean in general, so the product has to reproduce the constant part too,
    // not just the differences.
    MultiplyShifted(matrix, u, product);
    for (unsigned i = 0; i < count; i++) EXPECT_NEAR(product[i], b[i], 1e-12) << shape.width << " x " << shape.height;
  }
}

// With a single pixel the sum of the solution is the solution itself, so the rule that the sums
// agree leaves u = b as the only answer.
TEST(TensorProductSolver, OnePixelIsItsOwnRightHandSide) {
  LevelTables tables(1, 1, false);
  TensorProductSolver solver(1, 1, tables.mx, tables.sx, tables.my, tables.sy);
  double b = 2.5, u = 0;
  solver.Solve(&b, &u);
  EXPECT_DOUBLE_EQ(u, 2.5);
}

}  // namespace
