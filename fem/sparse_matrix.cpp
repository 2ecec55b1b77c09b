// Row-sparse matrix products, vector operations, one-dimensional sparse rows and the coarse-grid operator.
#include "fem/sparse_matrix.h"

#include "fem/element_integrals.h"

// Assembles a sparse two-dimensional operator from one-dimensional integral rows and supplies the
// products and vector operations for using it. AssembleCoarseMatrix sizes its result with Resize,
// has BuildSparseRows make a mass and a stiffness matrix for each axis, and combines their 5-entry
// rows into rows of 25. Multiply applies a filled matrix to a vector, and MultiplyShifted adds a
// mean to that product. The functions share no state; they work on their arguments alone.
void Resize(RowSparseMatrix& matrix, int rows) {
  matrix.rowEntries.clear();
  matrix.rowEntries.shrink_to_fit();
  matrix.rows = rows;
  if (rows > 0) matrix.rowEntries.resize(static_cast<size_t>(rows));
}

void Multiply(const RowSparseMatrix& matrix, const DenseVector& x, DenseVector& y) {
  // This zeroes y before x is read, so x and y must be different vectors.
  y.Resize(static_cast<unsigned>(matrix.rows));
  long count = static_cast<long>(x.size());
  for (int i = 0; i < matrix.rows; i++) {
    double sum = 0;
    for (const SparseEntry& entry : matrix.rowEntries[static_cast<size_t>(i)])
      if (entry.index >= 0 && entry.index < count) sum += entry.value * x.values[static_cast<size_t>(entry.index)];
    y.values[static_cast<size_t>(i)] = sum;
  }
}

void MultiplyShifted(const RowSparseMatrix& matrix, const DenseVector& x, DenseVector& y) {
  Multiply(matrix, x, y);
  unsigned n = x.size();
  if (n == 0) return;
  // Every element of (J / n) x is the mean of x, so the dense term costs one sum and needs no
  // stored matrix: x = (1, 2, 6) adds 3 to each element.
  double sum = 0;
  for (unsigned i = 0; i < n; i++) sum += x[i];
  double mean = sum / n;
  for (unsigned i = 0; i < n && i < y.size(); i++) y[i] += mean;
}

void Scale(double factor, const DenseVector& v, DenseVector& result) {
  // The vector's own resize keeps existing elements, which matters when result is also v;
  // DenseVector::Resize would zero the input.
  result.values.resize(v.values.size());
  for (unsigned i = 0; i < v.size(); i++) result[i] = factor * v[i];
}

// The length comes from u alone, and v is read without a bounds check, so v must be at least as
// long.
void Add(const DenseVector& u, const DenseVector& v, DenseVector& result) {
  result.values.resize(u.values.size());
  for (unsigned i = 0; i < u.size(); i++) result[i] = u[i] + v[i];
}

void Subtract(const DenseVector& u, const DenseVector& v, DenseVector& result) {
  result.values.resize(u.values.size());
  for (unsigned i = 0; i < u.size(); i++) result[i] = u[i] - v[i];
}

double Dot(const DenseVector& u, const DenseVector& v) {
  double sum = 0;
  for (unsigned i = 0; i < u.size(); i++) sum += u[i] * v[i];
  return sum;
}

void BuildSparseRows(RowSparseMatrix& matrix, int n, int d0, int d1, bool negate, double domainLength) {
  PixelPairIntegrals integrals = MakePixelPairIntegrals(d0, d1);
  ElementFamily pixel = PixelFamily(n);
  Resize(matrix, n);
  for (int j = 0; j < n; j++) {
    DomainRowEntry<double> row[5];
    IntegrateRow(integrals, pixel, pixel, j, domainLength, row);
    std::vector<SparseEntry>& entries = matrix.rowEntries[static_cast<size_t>(j)];
    entries.resize(5);
    for (int o = 0; o < 5; o++) entries[static_cast<size_t>(o)] = {row[o].index, negate ? -row[o].value : row[o].value};
  }
}

void AssembleCoarseMatrix(int width, int height, RowSparseMatrix& matrix, bool firstOrder, bool negate,
                          double domainWidth, double domainHeight) {
  Resize(matrix, width * height);
  RowSparseMatrix massX, massY, stiffnessX, stiffnessY;
  int d0 = firstOrder ? 1 : 2, d1 = firstOrder ? 1 : 0;
  BuildSparseRows(massX, width, 0, 0, false, domainWidth);
  BuildSparseRows(massY, height, 0, 0, false, domainHeight);
  // Only the stiffness rows are negated: each product below has exactly one stiffness factor, so
  // this flips the sign of the whole operator once.
  BuildSparseRows(stiffnessX, width, d0, d1, negate, domainWidth);
  BuildSparseRows(stiffnessY, height, d0, d1, negate, domainHeight);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      std::vector<SparseEntry>& entries = matrix.rowEntries[static_cast<size_t>(y) * width + x];
      entries.resize(25);
      const std::vector<SparseEntry>& mx = massX.rowEntries[static_cast<size_t>(x)];
      const std::vector<SparseEntry>& sx = stiffnessX.rowEntries[static_cast<size_t>(x)];
      const std::vector<SparseEntry>& my = massY.rowEntries[static_cast<size_t>(y)];
      const std::vector<SparseEntry>& sy = stiffnessY.rowEntries[static_cast<size_t>(y)];
      // Each entry is the sum of stiffness in y times mass in x and mass in y times stiffness in
      // x. The column follows the row numbering: with width 8, y index 2 and x index 3 give column
      // 19.
      for (int jy = 0; jy < 5; jy++)
        for (int jx = 0; jx < 5; jx++)
          entries[static_cast<size_t>(5 * jy + jx)] = {width * my[jy].index + mx[jx].index,
                                                       sy[jy].value * mx[jx].value + my[jy].value * sx[jx].value};
    }
}
