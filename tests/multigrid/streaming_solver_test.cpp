// The pipelined level relaxation equals plain lexicographic Gauss-Seidel sweeps over the whole level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "multigrid/channel_team.h"
#include "multigrid/streaming_solver.h"
#include "multigrid/vector_support.h"
#include "level_stencil_support.h"

namespace {

using Solver = StreamingSolver<float, 1, 2, 3>;

// A whole level in the solver's layout: value (row, channel, column) at (3 row + channel) width + column.
struct Field {
  int width, height;
  std::vector<double> values;
  Field(int width, int height) : width(width), height(height), values(static_cast<size_t>(width) * height * 3, 0.0) {}
  double& at(int row, int channel, int column) { return values[(static_cast<size_t>(3) * row + channel) * width + column]; }
  double at(int row, int channel, int column) const {
    return values[(static_cast<size_t>(3) * row + channel) * width + column];
  }
};

Field RandomField(int width, int height, unsigned seed, double amplitude) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
  Field field(width, height);
  for (double& v : field.values) v = static_cast<float>(uniform(random));
  return field;
}

// Sum of the stencil taps of (row, column) over the scaled field y, the centre taken or not.
double ApplyStencil(const NormalizedStencil& s, const Field& y, int row, int channel, int column, bool centre) {
  int cy = BoundaryCase(row, y.height), cx = BoundaryCase(column, y.width);
  double sum = 0;
  for (int dy = -2; dy <= 2; dy++)
    for (int dx = -2; dx <= 2; dx++) {
      if (!centre && dy == 0 && dx == 0) continue;
      int r = row + dy, c = column + dx;
      if (r < 0 || r >= y.height || c < 0 || c >= y.width) continue;
      sum += s.full[cy][cx][dy + 2][dx + 2] * y.at(r, channel, c);
    }
  return sum;
}

// Lexicographic Gauss-Seidel on the scaled unknowns: rows in order, and in each row the columns
// in four passes by residue mod 4.
void ReferenceSweeps(const NormalizedStencil& s, const Field& rhs, Field& y, int sweeps) {
  for (int k = 0; k < sweeps; k++)
    for (int row = 0; row < y.height; row++)
      for (int channel = 0; channel < 3; channel++)
        for (int residue = 0; residue < 4; residue++)
          for (int column = residue; column < y.width; column += 4) {
            int cy = BoundaryCase(row, y.height), cx = BoundaryCase(column, y.width);
            double value = rhs.at(row, channel, column) - ApplyStencil(s, y, row, channel, column, false);
            y.at(row, channel, column) = value * s.reciprocal[cy][cx];
          }
}

Field ReferenceResidual(const NormalizedStencil& s, const Field& rhs, const Field& y) {
  Field residual(y.width, y.height);
  for (int row = 0; row < y.height; row++)
    for (int channel = 0; channel < 3; channel++)
      for (int column = 0; column < y.width; column++)
        residual.at(row, channel, column) = rhs.at(row, channel, column) - ApplyStencil(s, y, row, channel, column, true);
  return residual;
}

double MaxAbs(const Field& f) {
  double m = 0;
  for (double v : f.values) m = std::max(m, std::fabs(v));
  return m;
}

struct StreamedPass {
  Field solution, residual;
  double rhsNorm2 = 0, residualNorm2 = 0;
  StreamedPass(int width, int height) : solution(width, height), residual(width, height) {}
};

// Streams a level through the solver as a level owner does: at clock n the right-hand side of row
// FrontRow() = n + 3 iterations goes in (and the initial guess two rows ahead of that), then
// RelaxStep, then solution row n (and residual row n - 2, rounded a step after it is formed) come
// out, then Advance.
StreamedPass Stream(Solver& solver, const Field& rhs, const Field* initial, int iterations, bool residual,
                    int extraRows) {
  int width = rhs.width, height = rhs.height;
  StreamedPass pass(width, height);
  solver.SetComputeResidual(residual);
  solver.ClearNorms();
  solver.InitWindows(iterations, extraRows, 4);
  int steps = 0;
  while (true) {
    int n = solver.RowClock();
    int front = solver.FrontRow();
    EXPECT_EQ(front, n + Solver::kSweepLag * iterations);
    if (initial && front + 2 >= 0 && front + 2 < height)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++)
          solver.SolutionRow(front + 2, c)[x] = static_cast<float>(initial->at(front + 2, c, x));
    if (front >= 0 && front < height)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) solver.RhsRow(front, c)[x] = static_cast<float>(rhs.at(front, c, x));
    solver.RelaxStep();
    if (n >= 0 && n < height)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) pass.solution.at(n, c, x) = solver.SolutionRow(n, c)[x];
    if (residual && n - 2 >= 0 && n - 2 < height)
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) pass.residual.at(n - 2, c, x) = solver.ResidualRow(n - 2, c)[x];
    steps++;
    if (!solver.Advance()) break;
  }
  EXPECT_EQ(steps, height + Solver::kSweepLag * iterations + (residual ? 4 : 2)) << "clock steps of one pass";
  pass.rhsNorm2 = solver.RhsNorm2();
  pass.residualNorm2 = solver.ResidualNorm2();
  solver.ResetWindows();
  return pass;
}

struct Case {
  const char* name;
  int width, height, iterations;
  bool residual, initialGuess;
  int extraRows;
};

const Case kCases[] = {
    {"one sweep", 16, 12, 1, true, false, 0},
    {"two sweeps, narrowest row", 4, 20, 2, true, false, 0},
    {"five sweeps", 24, 40, 5, true, false, 0},
    {"odd block count", 20, 33, 3, true, true, 0},
    {"level shorter than the windows", 12, 5, 2, true, false, 0},
    {"level of three rows", 8, 3, 1, true, true, 0},
    {"prolongation-sized window", 36, 50, 5, false, true, 22},
    {"prolongation window with residual", 40, 45, 2, true, true, 13},
    {"wide level, many groups", 132, 17, 4, true, true, 0},
    {"rows relaxed in three chunks", 1032, 12, 3, true, true, 0},
};

class PipelinedRelaxation : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  void TearDown() override { ChooseEightWideKernels(true); }
};

// Both kernel widths give the whole-level result up to float rounding.
TEST_P(PipelinedRelaxation, MatchesWholeLevelSweeps) {
  const Case& c = std::get<0>(GetParam());
  if (ChooseEightWideKernels(std::get<1>(GetParam())) != std::get<1>(GetParam())) GTEST_SKIP() << "no AVX2 here";
  double stencil[5][5][5][5];
  LevelStencil(c.width, c.height, stencil);
  NormalizedStencil normalized;
  NormalizeLevelStencil(stencil, c.width, c.height, normalized);
  Solver solver;
  solver.SetStencil(stencil, c.width, c.height);
  ASSERT_EQ(solver.Width(), c.width);
  ASSERT_EQ(solver.VectorWidth(), c.width / 4);
  ASSERT_FLOAT_EQ(solver.Scale(), normalized.scale);

  Field rhs = RandomField(c.width, c.height, 17u + c.width * 31u + c.height, 10.0);
  Field initial = RandomField(c.width, c.height, 5u + c.height, 3.0);
  Field reference = c.initialGuess ? initial : Field(c.width, c.height);
  ReferenceSweeps(normalized, rhs, reference, c.iterations);

  StreamedPass pass = Stream(solver, rhs, c.initialGuess ? &initial : nullptr, c.iterations, c.residual, c.extraRows);
  double tolerance = 1e-5 * (MaxAbs(reference) + MaxAbs(rhs));
  for (int row = 0; row < c.height; row++)
    for (int channel = 0; channel < 3; channel++)
      for (int column = 0; column < c.width; column++)
        ASSERT_NEAR(pass.solution.at(row, channel, column), reference.at(row, channel, column), tolerance)
            << "row " << row << " channel " << channel << " column " << column;

  if (!c.residual) return;
  Field referenceResidual = ReferenceResidual(normalized, rhs, reference);
  double rhsNorm2 = 0, residualNorm2 = 0;
  for (double v : rhs.values) rhsNorm2 += v * v;
  for (double v : referenceResidual.values) residualNorm2 += v * v;
  for (size_t i = 0; i < referenceResidual.values.size(); i++)
    ASSERT_NEAR(pass.residual.values[i], referenceResidual.values[i], tolerance) << "residual value " << i;
  EXPECT_NEAR(pass.rhsNorm2, rhsNorm2, 1e-6 * rhsNorm2);
  EXPECT_NEAR(pass.residualNorm2, residualNorm2, 1e-4 * residualNorm2 + 1e-9);
  EXPECT_LT(pass.residualNorm2, pass.rhsNorm2) << "relaxation lowers the residual";
}

INSTANTIATE_TEST_SUITE_P(Levels, PipelinedRelaxation, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name + (std::get<1>(info.param) ? "_eight_wide" : "_four_wide");
                         });

// ---- Periodic rows ----

// The stencil sum of (row, column), neighbours across the wrap.
double ApplyPeriodicStencil(const NormalizedStencil& s, const Field& y, int row, int channel, int column, bool centre) {
  const int cy = BoundaryCase(row, y.height);
  double sum = 0;
  for (int dy = -2; dy <= 2; dy++)
    for (int dx = -2; dx <= 2; dx++) {
      if (!centre && dy == 0 && dx == 0) continue;
      const int r = row + dy, c = ((column + dx) % y.width + y.width) % y.width;
      if (r < 0 || r >= y.height) continue;
      sum += s.full[cy][2][dy + 2][dx + 2] * y.at(r, channel, c);
    }
  return sum;
}

// Gauss-Seidel over the rows in order, each row in four passes by residue mod 4; the columns of a
// pass all take the values from before it (columns of one residue lie four apart, but across the
// wrap of a width that is no multiple of 4 they may be neighbours).
void PeriodicReferenceSweeps(const NormalizedStencil& s, const Field& rhs, Field& y, int sweeps) {
  std::vector<double> updated(static_cast<size_t>(y.width));
  for (int k = 0; k < sweeps; k++)
    for (int row = 0; row < y.height; row++)
      for (int channel = 0; channel < 3; channel++)
        for (int residue = 0; residue < 4; residue++) {
          const int cy = BoundaryCase(row, y.height);
          for (int column = residue; column < y.width; column += 4)
            updated[static_cast<size_t>(column)] =
                (rhs.at(row, channel, column) - ApplyPeriodicStencil(s, y, row, channel, column, false)) *
                s.reciprocal[cy][2];
          for (int column = residue; column < y.width; column += 4)
            y.at(row, channel, column) = updated[static_cast<size_t>(column)];
        }
}

class PeriodicRelaxation : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void TearDown() override { ChooseEightWideKernels(true); }
};

// Rows that wrap around, of widths that are and are not multiples of 4, in one chunk and in three.
TEST_P(PeriodicRelaxation, MatchesWholeLevelSweepsAcrossTheWrap) {
  const int width = std::get<0>(GetParam()), height = 14, iterations = 3;
  if (ChooseEightWideKernels(std::get<1>(GetParam())) != std::get<1>(GetParam())) GTEST_SKIP() << "no AVX2 here";
  double stencil[5][5][5][5];
  LevelStencil(width, height, stencil, true);
  NormalizedStencil normalized;
  NormalizeLevelStencil(stencil, width, height, normalized, true);
  Solver solver;
  solver.SetStencil(stencil, width, height, true);
  ASSERT_EQ(solver.Width(), width);

  Field rhs = RandomField(width, height, 23u + width, 10.0);
  Field reference(width, height);
  PeriodicReferenceSweeps(normalized, rhs, reference, iterations);
  StreamedPass pass = Stream(solver, rhs, nullptr, iterations, true, 0);
  const double tolerance = 1e-5 * (MaxAbs(reference) + MaxAbs(rhs));
  for (int row = 0; row < height; row++)
    for (int channel = 0; channel < 3; channel++)
      for (int column = 0; column < width; column++) {
        ASSERT_NEAR(pass.solution.at(row, channel, column), reference.at(row, channel, column), tolerance)
            << "row " << row << " channel " << channel << " column " << column;
        const double residual =
            rhs.at(row, channel, column) - ApplyPeriodicStencil(normalized, reference, row, channel, column, true);
        ASSERT_NEAR(pass.residual.at(row, channel, column), residual, tolerance)
            << "residual row " << row << " channel " << channel << " column " << column;
      }
}

INSTANTIATE_TEST_SUITE_P(Widths, PeriodicRelaxation,
                         ::testing::Combine(::testing::Values(8, 12, 13, 14, 15, 37, 130, 1032), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return "width_" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_eight_wide" : "_four_wide");
                         });

// The stages of a step run at once on the solver threads, each on its own rows with its thread's
// scratch rows, so the solution, the residual and the norms are the same to the bit for every
// thread count: rows wide enough to be shared, with several sweeps and an initial guess.
TEST(PipelinedRelaxationThreads, SameBitsForEveryThreadCount) {
  struct ThreadCase {
    int width, height, iterations;
    bool residual;
    int extraRows;
  };
  const ThreadCase cases[] = {{256, 40, 5, true, 0}, {1032, 14, 3, true, 0}, {512, 30, 4, false, 19}};
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", " << c.iterations << " sweeps");
    double stencil[5][5][5][5];
    LevelStencil(c.width, c.height, stencil);
    Field rhs = RandomField(c.width, c.height, 3u + c.width, 10.0);
    Field initial = RandomField(c.width, c.height, 11u + c.height, 3.0);
    auto run = [&](int threads) {
      SetSolverThreads(threads);
      Solver solver;
      solver.SetStencil(stencil, c.width, c.height);
      return Stream(solver, rhs, &initial, c.iterations, c.residual, c.extraRows);
    };
    StreamedPass single = run(1);
    for (int threads : {2, 4, 9}) {
      StreamedPass shared = run(threads);
      EXPECT_EQ(shared.solution.values, single.solution.values) << threads << " threads";
      EXPECT_EQ(shared.residual.values, single.residual.values) << threads << " threads";
      EXPECT_EQ(shared.rhsNorm2, single.rhsNorm2);
      EXPECT_EQ(shared.residualNorm2, single.residualNorm2);
    }
    SetSolverThreads(1);
    EXPECT_GT(MaxAbs(single.solution), 0.0) << "the passes compared relax something";
  }
}

// Window sizes and the clock follow the pass parameters; short levels keep whole windows.
TEST(StreamingSolverWindows, SizesAndClearAheadFlags) {
  struct WindowCase {
    int height, iterations, extraRows;
    bool residual;
    int solutionRows, rhsRows;
    bool clearSolution, clearRhs;
  };
  const WindowCase cases[] = {
      {100, 5, 0, true, 22, 18, true, true},   // restriction: 3 i + 3 + 3 + 1 and 3 i + 1 + 1 + 1
      {100, 5, 24, false, 27, 17, true, true}, // prolongation without residual: extra + 2 + 1 and 3 i + 1 + 1
      {100, 5, 24, true, 28, 18, true, true},  // prolongation with residual
      {100, 5, 16, true, 22, 18, true, true},  // extra rows within the sweeps' reach
      {100, 1, 0, true, 10, 6, true, true},
      {20, 5, 0, true, 20, 18, false, true},   // solution window cut to the level
      {9, 5, 24, true, 9, 9, false, false},    // both cut
  };
  for (const WindowCase& c : cases) {
    double stencil[5][5][5][5];
    LevelStencil(8, c.height, stencil);
    Solver solver;
    solver.SetStencil(stencil, 8, c.height);
    solver.SetComputeResidual(c.residual);
    solver.InitWindows(c.iterations, c.extraRows, 4);
    SCOPED_TRACE(::testing::Message() << "height " << c.height << " iterations " << c.iterations);
    EXPECT_EQ(solver.SolutionRows(), c.solutionRows);
    EXPECT_EQ(solver.RhsRows(), c.rhsRows);
    EXPECT_EQ(solver.ClearsSolutionAhead(), c.clearSolution);
    EXPECT_EQ(solver.ClearsRhsAhead(), c.clearRhs);
    EXPECT_EQ(solver.RowClock(), -Solver::kSweepLag * c.iterations - 2);
    uintptr_t address = reinterpret_cast<uintptr_t>(solver.SolutionRow(0));
    EXPECT_EQ(address % 16, 0u);
    EXPECT_EQ(solver.SolutionRow(-1), solver.SolutionRow(solver.SolutionRows() - 1)) << "row -1 wraps to the last slot";
    solver.ResetWindows();
    EXPECT_EQ(solver.HasWindows(), false);
    EXPECT_FALSE(solver.ComputesResidual());
    EXPECT_EQ(solver.RowClock(), 0);
  }
}

// With no right-hand side the relaxed solution stays zero whatever the pass shape.
TEST(StreamingSolverWindows, ZeroRightHandSideStaysZero) {
  double stencil[5][5][5][5];
  LevelStencil(16, 30, stencil);
  Solver solver;
  solver.SetStencil(stencil, 16, 30);
  Field rhs(16, 30);
  StreamedPass pass = Stream(solver, rhs, nullptr, 3, true, 0);
  EXPECT_EQ(MaxAbs(pass.solution), 0.0);
  EXPECT_EQ(pass.rhsNorm2, 0.0);
  EXPECT_EQ(pass.residualNorm2, 0.0);
}

}  // namespace
