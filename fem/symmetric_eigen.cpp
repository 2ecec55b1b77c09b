// Eigen-decomposition of dense symmetric matrices and of symmetric-definite pencils (S, M).
#include "fem/symmetric_eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "support/fatal_error.h"

namespace {

// Householder reduction of the symmetric matrix in v (n x n, row-major) to tridiagonal form:
// diagonal in d, subdiagonal in e[1 .. n - 1]; v receives the accumulated transformations.
void Tridiagonalize(int n, std::vector<double>& v, std::vector<double>& d, std::vector<double>& e) {
  auto V = [&](int r, int c) -> double& { return v[static_cast<size_t>(r) * n + c]; };
  // d doubles as work space: when step i begins, its first i + 1 elements hold row i of the part
  // still to be reduced, so the last row is loaded first.
  for (int j = 0; j < n; j++) d[j] = V(n - 1, j);
  for (int i = n - 1; i > 0; i--) {
    double scale = 0, h = 0;
    for (int k = 0; k < i; k++) scale += std::fabs(d[k]);
    // Nothing lies left of the diagonal, so no reflection is needed. h stays 0, and the
    // accumulation loop below takes that as the sign to skip this step.
    if (scale == 0) {
      e[i] = d[i - 1];
      for (int j = 0; j < i; j++) {
        d[j] = V(i - 1, j);
        V(i, j) = 0;
        V(j, i) = 0;
      }
    } else {
      for (int k = 0; k < i; k++) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      double f = d[i - 1];
      double g = std::sqrt(h);
      // g takes the sign opposite to f so that f - g adds magnitudes and does not cancel. For the
      // row (3, 4), scale is 7, f is 4/7 and g is -5/7, which gives e[i] = -5 and a last
      // reflection element of 9/7.
      if (f > 0) g = -g;
      e[i] = scale * g;
      h -= f * g;
      d[i - 1] = f - g;
      for (int j = 0; j < i; j++) e[j] = 0;
      // Multiplies the unreduced block by the reflection vector in d, reading only the lower
      // triangle and leaving the product in e. Column i of v keeps the vector for the
      // accumulation.
      for (int j = 0; j < i; j++) {
        f = d[j];
        V(j, i) = f;
        g = e[j] + V(j, j) * f;
        for (int k = j + 1; k <= i - 1; k++) {
          g += V(k, j) * d[k];
          e[k] += V(k, j) * f;
        }
        e[j] = g;
      }
      f = 0;
      for (int j = 0; j < i; j++) {
        e[j] /= h;
        f += e[j] * d[j];
      }
      double hh = f / (h + h);
      // With this correction, the two-sided reflection becomes the symmetric rank-two update
      // below, which is applied to the lower triangle only.
      for (int j = 0; j < i; j++) e[j] -= hh * d[j];
      for (int j = 0; j < i; j++) {
        f = d[j];
        g = e[j];
        for (int k = j; k <= i - 1; k++) V(k, j) -= (f * e[k] + g * d[k]);
        d[j] = V(i - 1, j);
        V(i, j) = 0;
      }
    }
    // Until the accumulation is done, d[i] holds h, half the squared length of the scaled
    // reflection vector, and not a diagonal element.
    d[i] = h;
  }
  for (int i = 0; i < n - 1; i++) {
    // The tridiagonal's diagonal element is parked in the last row before the 1 overwrites it; the
    // final loop collects these into d.
    V(n - 1, i) = V(i, i);
    V(i, i) = 1;
    double h = d[i + 1];
    if (h != 0) {
      for (int k = 0; k <= i; k++) d[k] = V(k, i + 1) / h;
      for (int j = 0; j <= i; j++) {
        double g = 0;
        for (int k = 0; k <= i; k++) g += V(k, i + 1) * V(k, j);
        for (int k = 0; k <= i; k++) V(k, j) -= g * d[k];
      }
    }
    for (int k = 0; k <= i; k++) V(k, i + 1) = 0;
  }
  for (int j = 0; j < n; j++) {
    d[j] = V(n - 1, j);
    V(n - 1, j) = 0;
  }
  V(n - 1, n - 1) = 1;
  e[0] = 0;
}

// The implicit QL iteration on the tridiagonal matrix (d, e), rotating the columns of v.
void DiagonalizeTridiagonal(int n, std::vector<double>& v, std::vector<double>& d, std::vector<double>& e) {
  auto V = [&](int r, int c) -> double& { return v[static_cast<size_t>(r) * n + c]; };
  // After this move, e[i] couples elements i and i + 1, and the closing 0 ends the last block.
  for (int i = 1; i < n; i++) e[i - 1] = e[i];
  e[n - 1] = 0;
  // f sums the shifts taken off the diagonal so far; each eigenvalue gets them back once it has
  // converged.
  double f = 0, largest = 0;
  const double eps = std::ldexp(1.0, -52);
  for (int l = 0; l < n; l++) {
    largest = std::max(largest, std::fabs(d[l]) + std::fabs(e[l]));
    // Finds the end of the block that starts at l, where the coupling is negligible against the
    // largest magnitude met so far. If m == l, d[l] is already an eigenvalue apart from the
    // shifts.
    int m = l;
    while (m < n - 1 && std::fabs(e[m]) > eps * largest) m++;
    if (m > l) {
      int rounds = 0;
      do {
        if (++rounds > 100) FatalError("Eigen-decomposition of the coarse operator did not converge\n");
        // The shift h is an eigenvalue of the leading 2 x 2 block. Giving r the sign of p avoids
        // cancellation in p + r. With both diagonals 2 and e[l] = 1, p = 0 and r = 1, so h = 1,
        // one of the eigenvalues 1 and 3, and both diagonals become 1.
        double g = d[l];
        double p = (d[l + 1] - g) / (2 * e[l]);
        double r = std::hypot(p, 1.0);
        if (p < 0) r = -r;
        d[l] = e[l] / (p + r);
        d[l + 1] = e[l] * (p + r);
        double dl1 = d[l + 1];
        double h = g - d[l];
        for (int i = l + 2; i < n; i++) d[i] -= h;
        f += h;
        p = d[m];
        double c = 1, c2 = 1, c3 = 1, s = 0, s2 = 0;
        double el1 = e[l + 1];
        // The sweep runs from the bottom of the block up to l, and each plane rotation is also
        // applied to columns i and i + 1 of v, which keeps the vectors in step with d and e.
        for (int i = m - 1; i >= l; i--) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = std::hypot(p, e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          for (int k = 0; k < n; k++) {
            h = V(k, i + 1);
            V(k, i + 1) = s * V(k, i) + c * h;
            V(k, i) = c * V(k, i) - s * h;
          }
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
      } while (std::fabs(e[l]) > eps * largest);
    }
    d[l] += f;
    e[l] = 0;
  }
}

}  // namespace

// On entry vectors holds the symmetric matrix, row-major, and it is overwritten: on return column
// k is the eigenvector of values[k]. The subdiagonal passes between the two stages in sub.
void SymmetricEigen(int n, std::vector<double>& vectors, std::vector<double>& values) {
  values.assign(static_cast<size_t>(n), 0.0);
  if (n <= 0) return;
  std::vector<double> sub(static_cast<size_t>(n), 0.0);
  Tridiagonalize(n, vectors, values, sub);
  DiagonalizeTridiagonal(n, vectors, values, sub);
  // Increasing order, the vectors following their values.
  std::vector<int> order(static_cast<size_t>(n));
  for (int k = 0; k < n; k++) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return values[a] < values[b]; });
  std::vector<double> sortedVectors(vectors.size()), sortedValues(values.size());
  for (int k = 0; k < n; k++) {
    sortedValues[k] = values[order[k]];
    for (int r = 0; r < n; r++) sortedVectors[static_cast<size_t>(r) * n + k] = vectors[static_cast<size_t>(r) * n + order[k]];
  }
  vectors.swap(sortedVectors);
  values.swap(sortedValues);
}

// Turns S v = lambda M v into an ordinary symmetric problem through the Cholesky factor of M, then
// maps the vectors back, so they come out orthonormal with respect to M. Bandwidth counts the
// subdiagonals of M; mass entries outside that band are not read.
void GeneralizedSymmetricEigen(int n, const std::vector<double>& stiffness, const std::vector<double>& mass,
                               int bandwidth, std::vector<double>& vectors, std::vector<double>& values) {
  const size_t size = static_cast<size_t>(n);
  // M = L L^T; L keeps the band of M.
  std::vector<double> lower(size * size, 0.0);
  for (int j = 0; j < n; j++) {
    double diagonal = mass[j * size + j];
    for (int k = std::max(0, j - bandwidth); k < j; k++) diagonal -= lower[j * size + k] * lower[j * size + k];
    // Written as a negation so that a NaN pivot is rejected too.
    if (!(diagonal > 0)) FatalError("The coarse mass matrix is not positive definite\n");
    double root = std::sqrt(diagonal);
    lower[j * size + j] = root;
    for (int i = j + 1; i < std::min(n, j + bandwidth + 1); i++) {
      double value = mass[i * size + j];
      // Elements of row i left of i - bandwidth are zero, so the sum can start there: with
      // bandwidth 2, row 5 starts at column 3.
      for (int k = std::max(0, i - bandwidth); k < j; k++) value -= lower[i * size + k] * lower[j * size + k];
      lower[i * size + j] = value / root;
    }
  }
  // K = L^-1 S L^-T: solve L X = S column by column, then L K = X^T (X^T = S L^-T).
  auto forward = [&](std::vector<double>& columns) {
    // Rows go in increasing order because each one subtracts finished rows above it. All n
    // right-hand sides advance together along contiguous rows.
    for (int i = 0; i < n; i++) {
      double* row = &columns[i * size];
      for (int k = std::max(0, i - bandwidth); k < i; k++) {
        const double factor = lower[i * size + k];
        const double* previous = &columns[k * size];
        for (int c = 0; c < n; c++) row[c] -= factor * previous[c];
      }
      const double diagonal = lower[i * size + i];
      for (int c = 0; c < n; c++) row[c] /= diagonal;
    }
  };
  std::vector<double> work(stiffness);
  forward(work);
  std::vector<double> transposed(size * size);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) transposed[i * size + j] = work[j * size + i];
  forward(transposed);
  // Rounding in the two solves can leave the halves slightly different, so both take their mean
  // before the symmetric solver runs.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) {
      double mean = 0.5 * (transposed[i * size + j] + transposed[j * size + i]);
      transposed[i * size + j] = transposed[j * size + i] = mean;
    }
  SymmetricEigen(n, transposed, values);
  // V = L^-T Q: back substitution with L^T on every column of Q.
  vectors.swap(transposed);
  // L^T is upper triangular, so the last row is solved first; its element (i, k) is read as
  // lower[k][i].
  for (int i = n - 1; i >= 0; i--) {
    double* row = &vectors[i * size];
    for (int k = i + 1; k < std::min(n, i + bandwidth + 1); k++) {
      const double factor = lower[k * size + i];
      const double* next = &vectors[k * size];
      for (int c = 0; c < n; c++) row[c] -= factor * next[c];
    }
    const double diagonal = lower[i * size + i];
    for (int c = 0; c < n; c++) row[c] /= diagonal;
  }
}
