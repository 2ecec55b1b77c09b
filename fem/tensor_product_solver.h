// The exact solve of a coarse grid's system, mass (x) stiffness + stiffness (x) mass, for any shape.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "fem/axis.h"
#include "fem/fourier_transform.h"

// The operator of a width x height level whose one-dimensional case tables are Mx, Sx (columns)
// and My, Sy (rows): (A u)[y][x] = sum My[y][y'] Sx[x][x'] u[y'][x'] + Sy[y][y'] Mx[x][x'] u[y'][x'],
// where row j of a one-dimensional matrix is case table row BoundaryCase(j, n), entry o belonging
// to neighbour j + o - 2. A is singular (constants are its null space); Solve finds the solution of
// (A + J / n) u = b, J the all-ones matrix, whose sum equals that of b.
//
// The shorter direction is diagonalised once by the generalized eigen-decomposition of its pencil
// (S, M); each eigenvalue lambda leaves a pentadiagonal system S + lambda M along the longer
// direction, factorised once. A solve is then two dense products over the short direction and one
// banded substitution per eigenvalue: O(width * height * min(width, height)).
//
// A periodic x (the tables' rows all interior, neighbours taken modulo the width) makes the x
// matrices circulant: x is then the diagonalised direction whatever the shape, its eigenvectors
// the real Fourier modes, each scaled to unit mass, and its eigenvalues the ratios of the tables'
// symbols at each frequency. The products with the modes are Fourier transforms of the lines
// along x, so that a periodic grid costs O(width * height * log width), however wide.
class TensorProductSolver {
 public:
  TensorProductSolver(int width, int height, const double massX[5][5], const double stiffnessX[5][5],
                      const double massY[5][5], const double stiffnessY[5][5]);
  TensorProductSolver(const Axis& x, const Axis& y, const double massX[5][5], const double stiffnessX[5][5],
                      const double massY[5][5], const double stiffnessY[5][5]);

  // b and u hold width * height values, row y at y * width. They may not overlap.
  void Solve(const double* b, double* u) const;
  // || b - (A + J / n) u || (the Euclidean norm), for reports and tests.
  double ResidualNorm(const double* b, const double* u) const;

  int width() const { return columns; }
  int height() const { return rows; }

 private:
  // The five entries of row j of an n x n banded matrix built from a case table (outside: 0).
  struct Banded {
    int n = 0;
    bool periodic = false;        // neighbours modulo n
    std::vector<double> entries;  // 5 per row
    double At(int j, int o) const { return entries[static_cast<size_t>(j) * 5 + o]; }
  };
  static Banded FromCaseTable(const Axis& axis, const double table[5][5]);
  // The eigenvalues of a circulant pencil, and the mass scale of each mode, from the interior rows
  // of its tables. Mode k: the constants (k = 0), then the cosine (odd k) and sine (even k) of
  // frequency (k + 1) / 2; for an even count the last is the alternating mode.
  void FourierModes(const double massRow[5], const double stiffnessRow[5]);
  // The products with the modes along a periodic short direction: to the modes' coefficients, or back.
  void FourierTransformLines(const double* source, double* destination, bool toModes) const;
  void FactorLongSystems();
  // y = A x on a short x long grid laid out short-major (index s * longCount + l).
  void Apply(const double* x, double* y) const;
  void Transform(const double* source, double* destination, bool transposed) const;

  int columns, rows;
  bool shortIsRows;  // the short direction is y (rows), else x (columns)
  int shortCount, longCount;
  Banded shortMass, shortStiffness, longMass, longStiffness;
  std::vector<double> vectors;  // shortCount x shortCount, column k the k-th eigenvector (reflected)
  std::vector<double> values;
  // A periodic short direction: its transform and the scale that gives each mode unit mass.
  std::unique_ptr<FourierTransform> fourier;
  std::vector<double> modeScale;
  // Per eigenvalue k: the LDL^T factors of S + lambda_k M along the long direction (the null mode
  // k = 0 drops its last unknown, which fixes the constant): diagonal and two sub-diagonals.
  std::vector<double> diagonal, sub1, sub2;
};
