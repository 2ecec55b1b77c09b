// Tests of the conjugate-gradient solve of the coarse-grid operator plus the averaging operator.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fem/sparse_matrix.h"

namespace {

DenseVector RandomVector(unsigned size, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> distribution(-1, 1);
  DenseVector v;
  v.Resize(size);
  for (unsigned i = 0; i < size; i++) v[i] = distribution(generator);
  return v;
}

DenseVector Shifted(const RowSparseMatrix& matrix, const DenseVector& x) {
  DenseVector y;
  MultiplyShifted(matrix, x, y);
  return y;
}

// The iteration written out operation by operation, each making a new vector, with the exact
// residual taken every `exactInterval` iterations.
int ReferenceSolve(const RowSparseMatrix& matrix, const DenseVector& b, int maxIterations, DenseVector& x,
                   int exactInterval) {
  DenseVector r, d, step, q;
  Subtract(b, Shifted(matrix, x), r);
  d = r;
  double delta = Dot(r, r), delta0 = delta;
  int i = 0;
  for (; i < maxIterations && delta > 1e-16 * delta0; i++) {
    q = Shifted(matrix, d);
    double alpha = delta / Dot(d, q);
    Scale(alpha, d, step);
    Add(x, step, x);
    if (i % exactInterval == 0) {
      Subtract(b, Shifted(matrix, x), r);
    } else {
      Scale(alpha, q, step);
      Subtract(r, step, r);
    }
    double deltaOld = delta;
    delta = Dot(r, r);
    double beta = delta / deltaOld;
    Scale(beta, d, step);
    Add(r, step, d);
  }
  return i;
}

double ShiftedResidualNorm(const RowSparseMatrix& matrix, const DenseVector& b, const DenseVector& x) {
  DenseVector residual;
  Subtract(b, Shifted(matrix, x), residual);
  return std::sqrt(Dot(residual, residual));
}

class ConjugateGradientsTest : public testing::Test {
 protected:
  // Large enough that the solve runs well past the exact residual of iteration 50.
  static constexpr int kWidth = 48, kHeight = 40;
  void SetUp() override {
    AssembleCoarseMatrix(kWidth, kHeight, matrix_, true, false, kWidth, kHeight);
    b_ = RandomVector(kWidth * kHeight, 7);
  }
  RowSparseMatrix matrix_;
  DenseVector b_;
};

TEST_F(ConjugateGradientsTest, FollowsTheIterationStepByStep) {
  // Every count straddles one of the exact-residual iterations 0, 50 and 100, or is far past them.
  const int counts[] = {1, 2, 3, 49, 50, 51, 52, 99, 100, 101, 102, 150, 10000};
  for (int maxIterations : counts) {
    DenseVector x, expected;
    x.Resize(b_.size());
    expected.Resize(b_.size());
    int iterations = SolveConjugateGradients(matrix_, b_, maxIterations, x);
    int expectedIterations = ReferenceSolve(matrix_, b_, maxIterations, expected, 50);
    EXPECT_EQ(iterations, expectedIterations) << maxIterations;
    for (unsigned i = 0; i < x.size(); i++) ASSERT_EQ(x[i], expected[i]) << "max " << maxIterations << " at " << i;
  }
}

TEST_F(ConjugateGradientsTest, ExactResidualIsWhatTheStepsDependOn) {
  // Without the exact residual at iteration 50 the iterates differ from iteration 51 on, so the
  // step-by-step comparison above tells the two apart.
  DenseVector withExact, withoutExact;
  withExact.Resize(b_.size());
  withoutExact.Resize(b_.size());
  ReferenceSolve(matrix_, b_, 52, withExact, 50);
  ReferenceSolve(matrix_, b_, 52, withoutExact, 1 << 30);
  EXPECT_NE(withExact.values, withoutExact.values);
}

TEST_F(ConjugateGradientsTest, ConvergedSolveSatisfiesTheShiftedSystem) {
  const int maxIterations = 10000;
  DenseVector x;
  x.Resize(b_.size());
  int iterations = SolveConjugateGradients(matrix_, b_, maxIterations, x);
  EXPECT_GT(iterations, 51);
  EXPECT_LT(iterations, maxIterations);
  double bNorm = std::sqrt(Dot(b_, b_));
  EXPECT_LE(ShiftedResidualNorm(matrix_, b_, x), 1e-8 * bNorm);
  // Every column of the operator sums to zero, so the solution keeps the sum of b.
  double sumB = 0, sumX = 0;
  for (unsigned i = 0; i < x.size(); i++) {
    sumB += b_[i];
    sumX += x[i];
  }
  EXPECT_NEAR(sumX, sumB, std::sqrt(static_cast<double>(x.size())) * 1e-8 * bNorm);
  // One iteration fewer leaves the residual above the stopping threshold (r.r <= 1e-16 r0.r0).
  DenseVector earlier;
  earlier.Resize(b_.size());
  EXPECT_EQ(SolveConjugateGradients(matrix_, b_, iterations - 1, earlier), iterations - 1);
  double earlierNorm = ShiftedResidualNorm(matrix_, b_, earlier);
  EXPECT_GT(earlierNorm, 0.5e-8 * bNorm);
}

TEST_F(ConjugateGradientsTest, StartsFromTheGivenSolution) {
  DenseVector fromZero, fromGuess = RandomVector(b_.size(), 11);
  fromZero.Resize(b_.size());
  SolveConjugateGradients(matrix_, b_, 10000, fromZero);
  SolveConjugateGradients(matrix_, b_, 10000, fromGuess);
  for (unsigned i = 0; i < b_.size(); i++) EXPECT_NEAR(fromGuess[i], fromZero[i], 1e-6) << i;
}

TEST_F(ConjugateGradientsTest, NothingToDo) {
  struct Case {
    const char* what;
    bool zeroRightHandSide;
    int maxIterations;
  };
  const Case cases[] = {{"no iterations allowed", false, 0}, {"zero right-hand side from zero", true, 100}};
  for (const Case& c : cases) {
    DenseVector b = b_, x;
    if (c.zeroRightHandSide) {
      b.Resize(b_.size());
      x.Resize(b_.size());
    } else {
      x = RandomVector(b_.size(), 3);
    }
    DenseVector start = x;
    EXPECT_EQ(SolveConjugateGradients(matrix_, b, c.maxIterations, x), 0) << c.what;
    EXPECT_EQ(x.values, start.values) << c.what;
  }
}

TEST(ConjugateGradientsSinglePixelTest, SolutionIsTheRightHandSide) {
  RowSparseMatrix matrix;
  AssembleCoarseMatrix(1, 1, matrix, true, false, 1, 1);
  const double values[] = {2.5, -7, 1e-3};
  for (double value : values) {
    DenseVector b, x;
    b.Resize(1);
    b[0] = value;
    x.Resize(1);
    EXPECT_EQ(SolveConjugateGradients(matrix, b, 10, x), 1);
    EXPECT_NEAR(x[0], value, 1e-12 * std::fabs(value));
  }
}

}  // namespace
