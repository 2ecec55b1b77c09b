// The exact solve of a coarse grid's system, mass (x) stiffness + stiffness (x) mass, for any shape.
#include "fem/tensor_product_solver.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include "fem/case_tables.h"
#include "fem/symmetric_eigen.h"
#include "support/fatal_error.h"

TensorProductSolver::Banded TensorProductSolver::FromCaseTable(const Axis& axis, const double table[5][5]) {
  const int n = axis.count;
  Banded banded;
  banded.n = n;
  banded.periodic = axis.periodic;
  banded.entries.assign(static_cast<size_t>(n) * 5, 0.0);
  for (int j = 0; j < n; j++)
    for (int o = 0; o < 5; o++)
      if (axis.Sample(j + o - 2) >= 0) banded.entries[static_cast<size_t>(j) * 5 + o] = table[BoundaryCase(j, n)][o];
  return banded;
}

TensorProductSolver::TensorProductSolver(int width, int height, const double massX[5][5],
                                         const double stiffnessX[5][5], const double massY[5][5],
                                         const double stiffnessY[5][5])
    : TensorProductSolver(ReflectedAxis(width), ReflectedAxis(height), massX, stiffnessX, massY, stiffnessY) {}

TensorProductSolver::TensorProductSolver(const Axis& x, const Axis& y, const double massX[5][5],
                                         const double stiffnessX[5][5], const double massY[5][5],
                                         const double stiffnessY[5][5])
    : columns(x.count), rows(y.count) {
  if (x.count < 1 || y.count < 1) FatalError("A coarse grid of %d x %d has no unknowns\n", x.count, y.count);
  if (y.periodic) FatalError("A coarse grid periodic in y is not supported\n");
  shortIsRows = !x.periodic && y.count <= x.count;
  shortCount = shortIsRows ? y.count : x.count;
  longCount = shortIsRows ? x.count : y.count;
  const Axis& shortAxis = shortIsRows ? y : x;
  const Axis& longAxis = shortIsRows ? x : y;
  shortMass = FromCaseTable(shortAxis, shortIsRows ? massY : massX);
  shortStiffness = FromCaseTable(shortAxis, shortIsRows ? stiffnessY : stiffnessX);
  longMass = FromCaseTable(longAxis, shortIsRows ? massX : massY);
  longStiffness = FromCaseTable(longAxis, shortIsRows ? stiffnessX : stiffnessY);

  if (x.periodic) {
    FourierModes(massX[2], stiffnessX[2]);
  } else {
    const size_t m = static_cast<size_t>(shortCount);
    std::vector<double> mass(m * m, 0.0), stiffness(m * m, 0.0);
    for (int j = 0; j < shortCount; j++)
      for (int o = 0; o < 5; o++) {
        int k = j + o - 2;
        if (k < 0 || k >= shortCount) continue;
        // The tables are symmetric up to rounding; the pencil is made exactly symmetric.
        mass[j * m + k] += 0.5 * shortMass.At(j, o);
        mass[k * m + j] += 0.5 * shortMass.At(j, o);
        stiffness[j * m + k] += 0.5 * shortStiffness.At(j, o);
        stiffness[k * m + j] += 0.5 * shortStiffness.At(j, o);
      }
    GeneralizedSymmetricEigen(shortCount, stiffness, mass, 2, vectors, values);
  }
  FactorLongSystems();
}

// On m samples the symmetric circulant matrix of a row c (c[2 - o] = c[2 + o] up to rounding)
// takes the value c0 + 2 c1 cos(t) + 2 c2 cos(2 t) on the modes cos(t j) and sin(t j),
// t = 2 pi f / m, however the row's taps fold onto each other on a short axis.
namespace {

// The frequency of mode k, and whether it is a sine, among m modes.
inline int ModeFrequency(int k) { return (k + 1) / 2; }
inline bool SineMode(int k, int m) { return k > 0 && k % 2 == 0 && 2 * ModeFrequency(k) != m; }

}  // namespace

void TensorProductSolver::FourierModes(const double massRow[5], const double stiffnessRow[5]) {
  const int m = shortCount;
  auto symbol = [](const double row[5], double angle) {
    return row[2] + (row[1] + row[3]) * std::cos(angle) + (row[0] + row[4]) * std::cos(2 * angle);
  };
  const double pi = std::acos(-1.0);
  values.assign(static_cast<size_t>(m), 0.0);
  modeScale.assign(static_cast<size_t>(m), 0.0);
  for (int k = 0; k < m; k++) {
    const int frequency = ModeFrequency(k);
    const bool single = frequency == 0 || 2 * frequency == m;
    const double angle = 2 * pi * frequency / m;
    const double mass = symbol(massRow, angle), stiffness = symbol(stiffnessRow, angle);
    if (!(mass > 0)) FatalError("The periodic mass matrix of %d samples is singular\n", m);
    // The cosine or sine of the frequency has squares summing to m / 2 (m for the constants and
    // the alternating mode); times this it has unit mass.
    modeScale[static_cast<size_t>(k)] = std::sqrt((single ? 1.0 : 2.0) / m / mass);
    values[static_cast<size_t>(k)] = k == 0 ? 0.0 : stiffness / mass;
  }
  fourier = std::make_unique<FourierTransform>(m);
}

// With X the transform of a line b along the periodic direction, the sum of b_j cos(t j) is Re X
// and that of b_j sin(t j) is -Im X. Back, the sum of c_k times mode k is the transform of the
// Hermitian line whose entries f and m - f hold half the cosine coefficient of f plus and minus i
// times half its sine one. Lines are real, so two go through one transform: a + i b forward
// gives A_f = (Z_f + conj Z_(m-f)) / 2 and B_f = (Z_f - conj Z_(m-f)) / 2i, and two Hermitian
// lines back give a + i b.
void TensorProductSolver::FourierTransformLines(const double* source, double* destination, bool toModes) const {
  const int m = shortCount;
  const size_t n = static_cast<size_t>(longCount);
  std::vector<std::complex<double>> line(static_cast<size_t>(m)), work;
  const std::complex<double> i(0, 1);
  for (size_t l = 0; l < n; l += 2) {
    const bool pair = l + 1 < n;
    if (toModes) {
      for (int s = 0; s < m; s++) {
        const double* values = source + static_cast<size_t>(s) * n + l;
        line[static_cast<size_t>(s)] = {values[0], pair ? values[1] : 0.0};
      }
      fourier->Forward(line.data(), work);
      for (int k = 0; k < m; k++) {
        const int f = ModeFrequency(k);
        const std::complex<double> z = line[static_cast<size_t>(f)];
        const std::complex<double> mirror = std::conj(line[static_cast<size_t>((m - f) % m)]);
        const std::complex<double> first = 0.5 * (z + mirror), second = -0.5 * i * (z - mirror);
        const double scale = modeScale[static_cast<size_t>(k)];
        const bool sine = SineMode(k, m);
        double* out = destination + static_cast<size_t>(k) * n + l;
        out[0] = scale * (sine ? -first.imag() : first.real());
        if (pair) out[1] = scale * (sine ? -second.imag() : second.real());
      }
    } else {
      std::fill(line.begin(), line.end(), 0.0);
      for (int k = 0; k < m; k++) {
        const int f = ModeFrequency(k);
        const double* coefficients = source + static_cast<size_t>(k) * n + l;
        const double scale = modeScale[static_cast<size_t>(k)];
        // The two lines' coefficients of the mode, as the real and imaginary parts of one line.
        const std::complex<double> value(scale * coefficients[0], pair ? scale * coefficients[1] : 0.0);
        if (f == 0 || 2 * f == m) {
          line[static_cast<size_t>(f)] += value;
        } else if (SineMode(k, m)) {
          line[static_cast<size_t>(f)] += 0.5 * i * value;
          line[static_cast<size_t>(m - f)] -= 0.5 * i * value;
        } else {
          line[static_cast<size_t>(f)] += 0.5 * value;
          line[static_cast<size_t>(m - f)] += 0.5 * value;
        }
      }
      fourier->Forward(line.data(), work);
      for (int s = 0; s < m; s++) {
        double* out = destination + static_cast<size_t>(s) * n + l;
        out[0] = line[static_cast<size_t>(s)].real();
        if (pair) out[1] = line[static_cast<size_t>(s)].imag();
      }
    }
  }
}

void TensorProductSolver::FactorLongSystems() {
  const size_t m = static_cast<size_t>(shortCount);
  const int width = columns, height = rows;
  // LDL^T of each pentadiagonal S + lambda M (symmetrised the same way).
  const size_t n = static_cast<size_t>(longCount);
  diagonal.assign(m * n, 0.0);
  sub1.assign(m * n, 0.0);
  sub2.assign(m * n, 0.0);
  for (int k = 0; k < shortCount; k++) {
    // The smallest eigenvalue belongs to the constants and is zero but for rounding.
    const double lambda = k == 0 ? 0.0 : values[k];
    const int unknowns = k == 0 ? longCount - 1 : longCount;
    auto entry = [&](int j, int offset) {  // A[j][j - offset], offset 0, 1, 2
      double lower = longStiffness.At(j, 2 - offset) + lambda * longMass.At(j, 2 - offset);
      double upper = longStiffness.At(j - offset, 2 + offset) + lambda * longMass.At(j - offset, 2 + offset);
      return 0.5 * (lower + upper);
    };
    double* d = &diagonal[k * n];
    double* l1 = &sub1[k * n];
    double* l2 = &sub2[k * n];
    for (int j = 0; j < unknowns; j++) {
      // Row j of L D L^T: A[j][j-2] = l2[j] d[j-2]; A[j][j-1] = l1[j] d[j-1] + l2[j] d[j-2] l1[j-1].
      if (j >= 2) l2[j] = entry(j, 2) / d[j - 2];
      if (j >= 1) {
        double value = entry(j, 1);
        if (j >= 2) value -= l2[j] * d[j - 2] * l1[j - 1];
        l1[j] = value / d[j - 1];
      }
      double value = entry(j, 0);
      if (j >= 1) value -= l1[j] * l1[j] * d[j - 1];
      if (j >= 2) value -= l2[j] * l2[j] * d[j - 2];
      if (!(value > 0)) FatalError("The coarse operator of %d x %d is not positive definite\n", width, height);
      d[j] = value;
    }
  }
}

// destination row i += sum over j of w(i, j) times source row j, with w(i, j) = V[j][i] (the
// transposed eigenvectors) or V[i][j]. Four destination rows at a time, so that every source row
// loaded serves four of them; each destination value still adds its terms in increasing j.
void TensorProductSolver::Transform(const double* source, double* destination, bool transposed) const {
  const size_t m = static_cast<size_t>(shortCount), n = static_cast<size_t>(longCount);
  auto weight = [&](size_t i, size_t j) { return transposed ? vectors[j * m + i] : vectors[i * m + j]; };
  size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    double* __restrict d0 = destination + i * n;
    double* __restrict d1 = d0 + n;
    double* __restrict d2 = d1 + n;
    double* __restrict d3 = d2 + n;
    for (size_t j = 0; j < m; j++) {
      const double* __restrict row = source + j * n;
      const double w0 = weight(i, j), w1 = weight(i + 1, j), w2 = weight(i + 2, j), w3 = weight(i + 3, j);
      for (size_t l = 0; l < n; l++) {
        const double value = row[l];
        d0[l] += w0 * value;
        d1[l] += w1 * value;
        d2[l] += w2 * value;
        d3[l] += w3 * value;
      }
    }
  }
  for (; i < m; i++) {
    double* __restrict d = destination + i * n;
    for (size_t j = 0; j < m; j++) {
      const double* __restrict row = source + j * n;
      const double w = weight(i, j);
      for (size_t l = 0; l < n; l++) d[l] += w * row[l];
    }
  }
}

void TensorProductSolver::Solve(const double* b, double* u) const {
  const size_t m = static_cast<size_t>(shortCount), n = static_cast<size_t>(longCount);
  const size_t count = m * n;
  // The right-hand side short-major, its mean removed so that the singular system is consistent.
  std::vector<double> rhs(count), transformed(count, 0.0);
  double sum = 0;
  for (size_t i = 0; i < count; i++) sum += b[i];
  const double mean = sum / static_cast<double>(count);
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < columns; x++) {
      size_t index = shortIsRows ? static_cast<size_t>(y) * n + x : static_cast<size_t>(x) * n + y;
      rhs[index] = b[static_cast<size_t>(y) * columns + x] - mean;
    }
  // F = V^T B.
  if (fourier)
    FourierTransformLines(rhs.data(), transformed.data(), true);
  else
    Transform(rhs.data(), transformed.data(), true);
  // (S + lambda_k M) c_k = f_k along the long direction.
  for (size_t k = 0; k < m; k++) {
    double* c = &transformed[k * n];
    const double* d = &diagonal[k * n];
    const double* l1 = &sub1[k * n];
    const double* l2 = &sub2[k * n];
    const int unknowns = k == 0 ? longCount - 1 : longCount;
    for (int j = 0; j < unknowns; j++) {
      if (j >= 1) c[j] -= l1[j] * c[j - 1];
      if (j >= 2) c[j] -= l2[j] * c[j - 2];
    }
    for (int j = 0; j < unknowns; j++) c[j] /= d[j];
    for (int j = unknowns - 1; j >= 0; j--) {
      if (j + 1 < unknowns) c[j] -= l1[j + 1] * c[j + 1];
      if (j + 2 < unknowns) c[j] -= l2[j + 2] * c[j + 2];
    }
    if (unknowns < longCount) c[longCount - 1] = 0;
  }
  // U = V C, then the constant that gives u the sum of b.
  std::fill(rhs.begin(), rhs.end(), 0.0);
  if (fourier)
    FourierTransformLines(transformed.data(), rhs.data(), false);
  else
    Transform(transformed.data(), rhs.data(), false);
  double solutionSum = 0;
  for (size_t i = 0; i < count; i++) solutionSum += rhs[i];
  const double shift = mean - solutionSum / static_cast<double>(count);
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < columns; x++) {
      size_t index = shortIsRows ? static_cast<size_t>(y) * n + x : static_cast<size_t>(x) * n + y;
      u[static_cast<size_t>(y) * columns + x] = rhs[index] + shift;
    }
}

void TensorProductSolver::Apply(const double* x, double* y) const {
  const int m = shortCount, n = longCount;
  for (int s = 0; s < m; s++)
    for (int l = 0; l < n; l++) {
      double value = 0;
      for (int os = 0; os < 5; os++) {
        int t = s + os - 2;
        if (shortMass.periodic) t = (t % m + m) % m;
        if (t < 0 || t >= m) continue;
        const double ms = shortMass.At(s, os), ss = shortStiffness.At(s, os);
        for (int ol = 0; ol < 5; ol++) {
          int k = l + ol - 2;
          if (k < 0 || k >= n) continue;
          value += (ms * longStiffness.At(l, ol) + ss * longMass.At(l, ol)) * x[static_cast<size_t>(t) * n + k];
        }
      }
      y[static_cast<size_t>(s) * n + l] = value;
    }
}

double TensorProductSolver::ResidualNorm(const double* b, const double* u) const {
  const size_t n = static_cast<size_t>(longCount), count = static_cast<size_t>(shortCount) * n;
  std::vector<double> x(count), product(count);
  double mean = 0;
  for (int y = 0; y < rows; y++)
    for (int c = 0; c < columns; c++) {
      double value = u[static_cast<size_t>(y) * columns + c];
      x[shortIsRows ? static_cast<size_t>(y) * n + c : static_cast<size_t>(c) * n + y] = value;
      mean += value;
    }
  mean /= static_cast<double>(count);
  Apply(x.data(), product.data());
  double squares = 0;
  for (int y = 0; y < rows; y++)
    for (int c = 0; c < columns; c++) {
      size_t index = shortIsRows ? static_cast<size_t>(y) * n + c : static_cast<size_t>(c) * n + y;
      double r = b[static_cast<size_t>(y) * columns + c] - product[index] - mean;
      squares += r * r;
    }
  return std::sqrt(squares);
}
