// Row-sparse matrices, the coarse-grid Laplacian and its conjugate-gradient solve.
#pragma once

#include <vector>

struct DenseVector {
  std::vector<double> values;
  unsigned size() const { return static_cast<unsigned>(values.size()); }
  // Resizing always leaves every element 0.
  void Resize(unsigned count) { values.assign(count, 0.0); }
  double& operator[](unsigned i) { return values[i]; }
  double operator[](unsigned i) const { return values[i]; }
};

struct SparseEntry {
  int index;
  double value;
};

struct RowSparseMatrix {
  int rows = 0;
  std::vector<std::vector<SparseEntry>> rowEntries;
};

// Frees every row and makes `rows` empty rows (filled by the builders).
void Resize(RowSparseMatrix& matrix, int rows);
// y = A x; entries whose index falls outside x are skipped. A matrix that is not row-major ends
// the process with "Unknown output matrix size for column-major matrix\n".
void Multiply(const RowSparseMatrix& matrix, const DenseVector& x, DenseVector& y);
// y = (A + J / n) x, J the all-ones matrix.
void MultiplyShifted(const RowSparseMatrix& matrix, const DenseVector& x, DenseVector& y);

// Vector operations, each writing a vector of the input's size into `result` (which may be one of
// the inputs); the dot product sums in element order.
void Scale(double factor, const DenseVector& v, DenseVector& result);
void Add(const DenseVector& u, const DenseVector& v, DenseVector& result);
void Subtract(const DenseVector& u, const DenseVector& v, DenseVector& result);
double Dot(const DenseVector& u, const DenseVector& v);

// N rows of 5 entries of the pixel x pixel integrals with orders (d0, d1) over domain length X.
void BuildSparseRows(RowSparseMatrix& matrix, int n, int d0, int d1, bool negate, double domainLength);
// The two-dimensional operator on a W x H grid, 25 entries a row (row y * W + x).
void AssembleCoarseMatrix(int width, int height, RowSparseMatrix& matrix, bool firstOrder, bool negate,
                          double domainWidth, double domainHeight);
// Solves (A + J / n) x = b from the x given, in place; returns the iterations performed.
int SolveConjugateGradients(const RowSparseMatrix& matrix, const DenseVector& b, int maxIterations, DenseVector& x);
