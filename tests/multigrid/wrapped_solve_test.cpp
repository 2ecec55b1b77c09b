// Solves whose rows wrap around: a periodic photo from its own wrapped gradients, and the exact periodic system.
#include <gtest/gtest.h>

#include <Imath/half.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fem/case_tables.h"
#include "grid/multi_stream_io_client.h"
#include "multigrid/channel_team.h"
#include "multigrid/solve_drivers.h"
#include "solver_test_support.h"

using namespace solver_test;

namespace {

// A crop of `photo` made periodic: columns 0 .. width - 1 of the crop that starts `blend` columns
// in, its last `blend` columns faded into the columns just before the crop's start, so that its
// last column runs on into its first as smoothly as the photo does anywhere.
Photo PeriodicCrop(const Photo& photo, int x0, int y0, int width, int height, int blend) {
  Photo crop = Crop(photo, x0, y0, width + blend, height);
  Photo periodic;
  periodic.width = width;
  periodic.height = height;
  periodic.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) {
        double value = crop.at(blend + x, y, c);
        if (x >= width - blend) {
          double t = (x - (width - blend) + 1.0) / (blend + 1.0);
          value = (1 - t) * value + t * crop.at(blend + x - width, y, c);
        }
        periodic.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<float>(std::round(value));
      }
  return periodic;
}

// The gradients of a photo whose rows wrap: X holds Hp rows of W pixels (the last one from column
// W - 1 to column 0), Y holds Hp - 1 rows of W pixels; with `padded` the photo steps to 0 in one
// added row at the bottom, and there is no added column.
struct WrappedGradients {
  int width = 0, workingHeight = 0;
  std::vector<float> x, y;

  WrappedGradients(const Photo& photo, bool padded) : width(photo.width) {
    workingHeight = photo.height + (padded ? 1 : 0);
    auto value = [&](int px, int py, int c) -> float { return py < photo.height ? photo.at(px % width, py, c) : 0.0f; };
    x.resize(static_cast<size_t>(width) * workingHeight * 3);
    y.resize(static_cast<size_t>(width) * (workingHeight - 1) * 3);
    for (int row = 0; row < workingHeight; row++)
      for (int col = 0; col < width; col++)
        for (int c = 0; c < 3; c++)
          x[(static_cast<size_t>(row) * width + col) * 3 + c] = value(col + 1, row, c) - value(col, row, c);
    for (int row = 0; row + 1 < workingHeight; row++)
      for (int col = 0; col < width; col++)
        for (int c = 0; c < 3; c++)
          y[(static_cast<size_t>(row) * width + col) * 3 + c] = value(col, row + 1, c) - value(col, row, c);
  }
  int rowBytes() const { return width * 3 * static_cast<int>(sizeof(float)); }
  MemoryBackedGrid XGrid() { return MemoryBackedGrid(x.data(), rowBytes(), workingHeight); }
  MemoryBackedGrid YGrid() { return MemoryBackedGrid(y.data(), rowBytes(), workingHeight - 1); }
};

SolveGeometry WrappedGeometry(const Photo& photo, int solveHeight) {
  SolveGeometry geometry = Geometry(photo, photo.width, solveHeight);
  geometry.wrapX = true;
  return geometry;
}

std::vector<float> SolveWrappedInCore(const Photo& photo, const SolveParams& params, bool padded = true) {
  WrappedGradients gradients(photo, padded);
  const int solveHeight = SolveSize(gradients.workingHeight, params.minMGRes);
  std::vector<float> solution(static_cast<size_t>(photo.width) * solveHeight * 3, 0.0f);
  MemoryBackedGrid xGrid = gradients.XGrid(), yGrid = gradients.YGrid();
  SolveInCore<float>(params, WrappedGeometry(photo, solveHeight), &xGrid, &yGrid, solution.data());
  return solution;
}

SolveParams MeanParams(const Photo& photo, int iterations, int minMGRes) {
  double mean[3];
  PhotoMean(photo, mean);
  SolveParams params = Params(iterations, mean);
  params.minMGRes = minMGRes;
  return params;
}

class WrappedSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    coffee = Coffee();
    ASSERT_EQ(coffee.width, 600);
    char scratchTemplate[] = "/tmp/wrap_scratch_XXXXXX";
    ASSERT_NE(mkdtemp(scratchTemplate), nullptr);
    scratchDir = scratchTemplate;
    const char* old = getenv("TMP");
    if (old) savedTmp = old, hadTmp = true;
    setenv("TMP", scratchDir.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp)
      setenv("TMP", savedTmp.c_str(), 1);
    else
      unsetenv("TMP");
    for (const char* name : {"/x.grad", "/y.grad"}) unlink((scratchDir + name).c_str());
    rmdir(scratchDir.c_str());
  }

  // The photo solved out-of-core from its wrapped gradient files, at the exact mean or the one
  // predicted before the last pass; the writer's rows.
  template <class Storage>
  std::vector<float> SolveWrappedOutOfCore(const Photo& photo, int iterations, int inCoreRes, int threads = 0,
                                           bool predictedMean = false) {
    WrappedGradients gradients(photo, true);
    const std::string xPath = scratchDir + "/x.grad", yPath = scratchDir + "/y.grad";
    EXPECT_TRUE(WriteSamples(xPath, gradients.x) && WriteSamples(yPath, gradients.y));
    const int solveHeight = SolveSize(gradients.workingHeight, 64);
    std::vector<float> rows(static_cast<size_t>(photo.width) * solveHeight * 3, -1.0f);
    {
      MultiStreamIOClient xSource(xPath.c_str(), gradients.rowBytes(), gradients.workingHeight, false, true);
      MultiStreamIOClient ySource(yPath.c_str(), gradients.rowBytes(), gradients.workingHeight - 1, false, true);
      MemoryBackedGrid writer(rows.data(), photo.width * 12, solveHeight);
      SolveParams params = MeanParams(photo, iterations, 64);
      params.inCoreRes = inCoreRes;
      params.fullOOC = std::is_same<Storage, float>::value;
      params.threads = threads;
      params.predictedMean = predictedMean;
      SolveOutOfCore<float>(params, WrappedGeometry(photo, solveHeight), &xSource, &ySource, &writer);
    }
    return rows;
  }

  Photo coffee;
  std::string scratchDir, savedTmp;
  bool hadTmp = false;
};

// Widths that halve several times, once, and not at all: the exact coarse solve takes what the
// level chain leaves, whatever the width.
struct WidthCase {
  const char* name;
  int width;
};
const WidthCase kWidths[] = {
    {"multiple of 8: levels 432, 216, 108 wide", 432},
    {"even, not a multiple of 4: levels 422, 211 wide", 422},
    {"odd: one level", 301},
};

// Unpadded gradients hold nothing below the photo; its height, 256, is a solve height, so that no
// row without gradients lies below it either.
TEST_F(WrappedSolve, PeriodicPhotoComesBackFromItsWrappedGradientsInCore) {
  for (const WidthCase& c : kWidths) {
    SCOPED_TRACE(c.name);
    Photo photo = PeriodicCrop(coffee, 20, 30, c.width, 256, 40);
    for (bool padded : {true, false}) {
      std::vector<float> solution = SolveWrappedInCore(photo, MeanParams(photo, 5, 64), padded);
      const double rms = RmsError(solution.data(), photo.width, photo);
      printf("%s, %s: RMS %.4f\n", c.name, padded ? "padded" : "unpadded", rms);
      EXPECT_LT(rms, 0.02);
    }
  }
}

TEST_F(WrappedSolve, PeriodicPhotoComesBackFromItsWrappedGradientsOutOfCore) {
  for (const WidthCase& c : kWidths) {
    SCOPED_TRACE(c.name);
    Photo photo = PeriodicCrop(coffee, 20, 30, c.width, 300, 40);
    // inCoreRes 128: the finest level (and the next, where the width halves) in scratch files.
    std::vector<float> floats = SolveWrappedOutOfCore<float>(photo, 5, 128);
    std::vector<float> halves = SolveWrappedOutOfCore<half>(photo, 5, 128);
    const double floatRms = RmsError(floats.data(), photo.width, photo);
    const double halfRms = RmsError(halves.data(), photo.width, photo);
    printf("%s: RMS %.4f (float levels), %.4f (half levels)\n", c.name, floatRms, halfRms);
    EXPECT_LT(floatRms, 0.02);
    EXPECT_LT(halfRms, 0.02);
    for (float v : floats) ASSERT_NE(v, -1.0f);
  }
}

// Across the wrap the prolongation weights carry the mean on round the row: the rows written at
// the predicted mean are the exact ones moved by one constant per channel, which misses the
// photo's mean by less than a thousandth of a grey level, for widths that halve or do not.
TEST_F(WrappedSolve, PredictedMeanOnlyShiftsTheExactRows) {
  for (const WidthCase& c : kWidths) {
    SCOPED_TRACE(c.name);
    Photo photo = PeriodicCrop(coffee, 20, 30, c.width, 300, 40);
    const std::vector<float> exact = SolveWrappedOutOfCore<half>(photo, 5, 128);
    const std::vector<float> predicted = SolveWrappedOutOfCore<half>(photo, 5, 128, 0, true);
    ASSERT_EQ(predicted.size(), exact.size());
    double requested[3], reached[3];
    PhotoMean(photo, requested);
    SolutionMean(predicted.data(), photo.width, photo, reached);
    const size_t rows = exact.size() / (3 * static_cast<size_t>(photo.width));
    for (int ch = 0; ch < 3; ch++) {
      EXPECT_LT(std::fabs(reached[ch] - requested[ch]), 1e-3) << "channel " << ch;
      const size_t first = static_cast<size_t>(ch) * photo.width;
      const double shift = predicted[first] - exact[first];
      double worst = 0;
      for (size_t y = 0; y < rows; y++)
        for (int x = 0; x < photo.width; x++) {
          const size_t i = (3 * y + ch) * photo.width + x;
          worst = std::max(worst, std::fabs(predicted[i] - exact[i] - shift));
        }
      EXPECT_LT(worst, 6e-5) << "channel " << ch;
    }
  }
}

// Every thread count gives the same bits, in-core and out-of-core.
TEST_F(WrappedSolve, ThreadCountsGiveTheSameBits) {
  Photo photo = PeriodicCrop(coffee, 20, 30, 422, 300, 40);
  std::vector<float> reference;
  for (int threads : {1, 2, 3}) {
    SolveParams params = MeanParams(photo, 5, 16);
    params.threads = threads;
    std::vector<float> solution = SolveWrappedInCore(photo, params);
    if (reference.empty()) {
      reference = solution;
    } else {
      EXPECT_EQ(solution, reference) << threads << " threads";
    }
  }
  // Out-of-core, through half-stored levels and the nested in-core solve.
  std::vector<float> outOfCore = SolveWrappedOutOfCore<half>(photo, 5, 128, 1);
  for (int threads : {2, 3})
    EXPECT_EQ(SolveWrappedOutOfCore<half>(photo, 5, 128, threads), outOfCore) << threads << " threads, out-of-core";
  SetSolverThreads(DefaultSolverThreads());
}

// ---- The exact solution of the periodic system, computed here by a direct method ----

// The quadratic B-spline centred at 0 and its derivative, and the hat of a gradient sample.
double Spline(double t) {
  t = std::fabs(t);
  if (t <= 0.5) return 0.75 - t * t;
  if (t <= 1.5) return 0.5 * (t - 1.5) * (t - 1.5);
  return 0;
}
double SplineDerivative(double t) {
  double a = std::fabs(t), sign = t < 0 ? -1 : 1;
  if (a <= 0.5) return -2 * t;
  if (a <= 1.5) return sign * (a - 1.5);
  return 0;
}
double Hat(double t) { return std::max(0.0, 1 - std::fabs(t)); }

// Midpoint quadrature over [-4, 4] on a grid that has every breakpoint (multiples of 1/2) on a cell edge.
template <class F>
double Integrate(F f) {
  const int cells = 8 * 4096;
  double sum = 0;
  for (int i = 0; i < cells; i++) {
    double t = -4 + (i + 0.5) * 8.0 / cells;
    sum += f(t);
  }
  return sum * 8.0 / cells;
}

// The interior rows of a periodic axis: pixel j is the spline centred at j + 1/2, gradient sample
// k the hat of half-width 1 centred at k + 1, between pixels k and k + 1; entry o belongs to
// neighbour (or sample) j + o - 2.
struct PeriodicRows {
  double mass[5], stiffness[5], divergence[4];
  PeriodicRows() {
    for (int o = 0; o < 5; o++) {
      double d = o - 2;
      mass[o] = Integrate([&](double t) { return Spline(t) * Spline(t - d); });
      stiffness[o] = Integrate([&](double t) { return SplineDerivative(t) * SplineDerivative(t - d); });
    }
    // Seen from pixel j's centre, sample j + o - 2 is centred at o - 3/2.
    for (int o = 0; o < 4; o++) {
      double centre = o - 2 + 0.5;
      divergence[o] = Integrate([&](double t) { return Hat(t - centre) * SplineDerivative(t); });
    }
  }
};

// u with (Mx (x) Sy + Sx (x) My) u = b on `height` rows, for a periodic x (the rows above) and the
// reflected y of the discretisation, b the divergence of the wrapped gradients (rows they do not
// hold count as zero); u has the mean `mean` over its first `meanRows` rows. Each Fourier mode of
// x leaves a system along y, solved by Gaussian elimination.
std::vector<double> ExactPeriodicSolution(const WrappedGradients& gradients, int height, int meanRows, int channel,
                                          double mean) {
  const int width = gradients.width;
  auto gx = [&](int row, int column) {
    if (row >= gradients.workingHeight) return 0.0f;
    return gradients.x[(static_cast<size_t>(row) * width + column) * 3 + channel];
  };
  auto gy = [&](int row, int column) {
    return row < gradients.workingHeight - 1 ? gradients.y[(static_cast<size_t>(row) * width + column) * 3 + channel]
                                             : 0.0f;
  };
  PeriodicRows rows;
  double my[5][5], sy[5][5], dy[5][4];
  BuildDerivativeTable(height, 0, 0, false, my);
  BuildDerivativeTable(height, 1, 1, false, sy);
  BuildDivergenceTable(height - 1, dy);
  auto wrap = [&](int x) { return ((x % width) + width) % width; };
  // The right-hand side.
  std::vector<double> b(static_cast<size_t>(width) * height, 0.0);
  for (int y = 0; y < height; y++) {
    const int cy = BoundaryCase(y, height);
    for (int x = 0; x < width; x++) {
      double sum = 0;
      for (int oy = 0; oy < 5; oy++) {
        int r = y + oy - 2;
        if (r < 0 || r >= height) continue;
        for (int ox = 0; ox < 4; ox++)
          sum += my[cy][oy] * rows.divergence[ox] * gx(r, wrap(x + ox - 2));
      }
      for (int oy = 0; oy < 4; oy++) {
        int r = y + oy - 2;
        if (r < 0 || r >= height - 1) continue;
        for (int ox = 0; ox < 5; ox++)
          sum += dy[cy][oy] * rows.mass[ox] * gy(r, wrap(x + ox - 2));
      }
      b[static_cast<size_t>(y) * width + x] = sum;
    }
  }
  const double pi = std::acos(-1.0);
  std::vector<double> u(static_cast<size_t>(width) * height, 0.0);
  // Mode k of x: cos(2 pi k x / W) and sin(2 pi k x / W) both see the symbols m(k) and s(k).
  for (int k = 0; k <= width / 2; k++) {
    const double angle = 2 * pi * k / width;
    double mk = 0, sk = 0;
    for (int o = 0; o < 5; o++) {
      mk += rows.mass[o] * std::cos(angle * (o - 2));
      sk += rows.stiffness[o] * std::cos(angle * (o - 2));
    }
    for (int part = 0; part < 2; part++) {
      if (part == 1 && (k == 0 || 2 * k == width)) continue;
      auto mode = [&](int x) { return part == 0 ? std::cos(angle * x) : std::sin(angle * x); };
      double norm = 0;
      for (int x = 0; x < width; x++) norm += mode(x) * mode(x);
      // A (H x H) c = f along y, with the constants fixed by adding the all-ones matrix at k = 0.
      std::vector<double> a(static_cast<size_t>(height) * (height + 1), 0.0);
      for (int y = 0; y < height; y++) {
        for (int o = 0; o < 5; o++) {
          int r = y + o - 2;
          if (r < 0 || r >= height) continue;
          const int cy = BoundaryCase(y, height);
          a[static_cast<size_t>(y) * (height + 1) + r] += mk * sy[cy][o] + sk * my[cy][o];
        }
        if (k == 0)
          for (int r = 0; r < height; r++) a[static_cast<size_t>(y) * (height + 1) + r] += 1;
        double f = 0;
        for (int x = 0; x < width; x++) f += b[static_cast<size_t>(y) * width + x] * mode(x);
        a[static_cast<size_t>(y) * (height + 1) + height] = f / norm;
      }
      for (int i = 0; i < height; i++) {
        int pivot = i;
        for (int r = i + 1; r < height; r++)
          if (std::fabs(a[r * (height + 1) + i]) > std::fabs(a[pivot * (height + 1) + i])) pivot = r;
        for (int col = 0; col <= height; col++) std::swap(a[i * (height + 1) + col], a[pivot * (height + 1) + col]);
        for (int r = 0; r < height; r++) {
          if (r == i) continue;
          double factor = a[r * (height + 1) + i] / a[i * (height + 1) + i];
          for (int col = i; col <= height; col++) a[r * (height + 1) + col] -= factor * a[i * (height + 1) + col];
        }
      }
      for (int y = 0; y < height; y++) {
        double c = a[y * (height + 1) + height] / a[y * (height + 1) + y];
        for (int x = 0; x < width; x++) u[static_cast<size_t>(y) * width + x] += c * mode(x);
      }
    }
  }
  double sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(width) * meanRows; i++) sum += u[i];
  for (double& value : u) value += mean - sum / (static_cast<double>(width) * meanRows);
  return u;
}

TEST(WrappedExactSolve, AgreesWithTheDirectSolutionOfThePeriodicSystem) {
  struct Case {
    const char* name;
    int width, height, minMGRes, iterations;
  };
  const Case cases[] = {
      {"one level, width a multiple of 4", 12, 10, 64, 5},
      {"one level, odd width", 13, 9, 64, 5},
      {"one level, wide", 40, 8, 64, 5},
      {"one level, a prime width", 1009, 8, 64, 5},
      {"one level, an odd solve height (11)", 20, 9, 63, 5},
      {"three levels", 64, 32, 8, 40},
      {"two levels, width not a multiple of 4", 36, 32, 8, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Photo photo = Synthetic(c.width, c.height);
    // Gradients that are not those of any image: the solve must find the least-squares answer.
    srand(7);
    WrappedGradients gradients(photo, false);
    for (float& value : gradients.x) value += static_cast<float>(rand() % 21 - 10);
    for (float& value : gradients.y) value += static_cast<float>(rand() % 21 - 10);
    const int solveHeight = SolveSize(c.height, c.minMGRes);
    std::vector<float> solution(static_cast<size_t>(c.width) * solveHeight * 3, 0.0f);
    MemoryBackedGrid xGrid = gradients.XGrid(), yGrid = gradients.YGrid();
    const double average[3] = {100, 120, 140};
    SolveParams params = Params(c.iterations, average);
    params.minMGRes = c.minMGRes;
    SolveInCore<float>(params, WrappedGeometry(photo, solveHeight), &xGrid, &yGrid, solution.data());
    double worst = 0;
    for (int channel = 0; channel < 3; channel++) {
      std::vector<double> exact = ExactPeriodicSolution(gradients, solveHeight, c.height, channel, average[channel]);
      for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++)
          worst = std::max(worst, std::fabs(solution[(static_cast<size_t>(3) * y + channel) * c.width + x] -
                                            exact[static_cast<size_t>(y) * c.width + x]));
    }
    printf("%s: largest difference from the direct solution %.5f\n", c.name, worst);
    EXPECT_LT(worst, 0.01);
  }
}

}  // namespace
