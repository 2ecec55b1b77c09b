// Conjugate gradients on a row-sparse matrix plus the averaging operator.
#include "fem/sparse_matrix.h"

namespace {

// result = u + factor * v, element by element (result may alias u or v).
void AddScaled(const DenseVector& u, double factor, const DenseVector& v, DenseVector& result) {
  for (unsigned i = 0; i < u.size(); i++) result[i] = u[i] + factor * v[i];
}

// How often the updated residual is replaced by the exact one, to stop its drift.
constexpr int kExactResidualInterval = 50;
constexpr double kRelativeTolerance = 1e-16;

}  // namespace

int SolveConjugateGradients(const RowSparseMatrix& matrix, const DenseVector& b, int maxIterations, DenseVector& x) {
  // The iteration's vectors, made once per solve.
  DenseVector residual, direction, product;
  residual.values.reserve(b.size());
  direction.values.reserve(b.size());
  product.values.reserve(b.size());

  MultiplyShifted(matrix, x, product);
  Subtract(b, product, residual);
  direction.values = residual.values;
  double delta = Dot(residual, residual);
  double delta0 = delta;
  int i = 0;
  for (; i < maxIterations && delta > kRelativeTolerance * delta0; i++) {
    MultiplyShifted(matrix, direction, product);
    double alpha = delta / Dot(direction, product);
    AddScaled(x, alpha, direction, x);
    if (i % kExactResidualInterval == 0) {
      MultiplyShifted(matrix, x, product);
      Subtract(b, product, residual);
    } else {
      AddScaled(residual, -alpha, product, residual);
    }
    double deltaOld = delta;
    delta = Dot(residual, residual);
    double beta = delta / deltaOld;
    AddScaled(residual, beta, direction, direction);
  }
  return i;
}
