// The in-core solve integrates a photo's own forward differences back into the photo.
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "multigrid/carried_rounding.h"
#include "multigrid/channel_team.h"
#include "multigrid/column_runs.h"
#include "multigrid/solve_drivers.h"
#include "solver_test_support.h"

using namespace solver_test;

namespace {

struct InCoreResult {
  int solveWidth = 0, solveHeight = 0;
  std::vector<float> solution;
};

template <class Sample>
InCoreResult SolvePhotoInCore(const Photo& photo, int iterations, int minMGRes, bool padded, const double average[3]) {
  GradientFiles<Sample> files(photo, padded);
  InCoreResult result;
  result.solveWidth = SolveWidth(files.workingWidth, minMGRes);
  result.solveHeight = SolveSize(files.workingHeight, minMGRes);
  result.solution.assign(static_cast<size_t>(result.solveWidth) * result.solveHeight * 3, 0.0f);
  MemoryBackedGrid xGrid = files.XGrid();
  MemoryBackedGrid yGrid = files.YGrid();
  SolveParams params = Params(iterations, average);
  params.minMGRes = minMGRes;
  SolveInCore<Sample>(params, Geometry(photo, result.solveWidth, result.solveHeight), &xGrid, &yGrid,
                      result.solution.data());
  return result;
}

template <class Sample>
InCoreResult SolvePhotoInCore(const Photo& photo, int iterations, int minMGRes = 64, bool padded = true) {
  double mean[3];
  PhotoMean(photo, mean);
  return SolvePhotoInCore<Sample>(photo, iterations, minMGRes, padded, mean);
}

class InCoreSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    coffee = Coffee();
    ASSERT_EQ(coffee.width, 600);
    ASSERT_EQ(coffee.height, 400);
  }
  Photo coffee;
};

// With one level the conjugate gradients solve the whole grid; the sweeps after it keep the answer.
TEST_F(InCoreSolve, OneLevelReproducesThePhotoExactly) {
  struct Case {
    const char* name;
    int x0, y0, width, height, minMGRes;
  };
  const Case cases[] = {
      {"halved width not a multiple of 4", 100, 50, 120, 80, 64},  // 124 x 84 would give 62 x 42
      {"halving falls below minMGRes^2", 250, 150, 100, 100, 64},  // 104 x 104: 52 x 52 < 64^2
      {"large minMGRes", 200, 100, 100, 100, 128},                 // 104 x 102: 52 x 51 < 128^2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Photo crop = Crop(coffee, c.x0, c.y0, c.width, c.height);
    InCoreResult result = SolvePhotoInCore<float>(crop, 5, c.minMGRes);
    EXPECT_LT(RmsError(result.solution.data(), result.solveWidth, crop), 1e-4);
  }
}

TEST_F(InCoreSolve, OneVCycleReproducesThePhotoAndImprovesWithIterations) {
  const int iterationCounts[] = {5, 10, 20};
  double previous = 1e30;
  for (int iterations : iterationCounts) {
    InCoreResult result = SolvePhotoInCore<float>(coffee, iterations);
    ASSERT_EQ(result.solveWidth, 608);
    ASSERT_EQ(result.solveHeight, 416);
    double rms = RmsError(result.solution.data(), result.solveWidth, coffee);
    printf("in-core 600 x 400, %d iterations: RMS %.4f grey levels\n", iterations, rms);
    EXPECT_LT(rms, 0.005) << iterations << " iterations";
    EXPECT_LT(rms, previous) << iterations << " iterations";
    previous = rms;
  }
}

// Working size equal to the solve size: no padding, the photo is still the exact answer.
TEST_F(InCoreSolve, UnpaddedPowerOfTwoSize) {
  Photo crop = Crop(coffee, 44, 72, 512, 256);
  InCoreResult result = SolvePhotoInCore<float>(crop, 5, 64, false);
  ASSERT_EQ(result.solveWidth, 512);
  ASSERT_EQ(result.solveHeight, 256);
  EXPECT_LT(RmsError(result.solution.data(), result.solveWidth, crop), 0.01);
}

TEST_F(InCoreSolve, NonSquareSizes) {
  struct Case {
    const char* name;
    int width, height;
  };
  const Case cases[] = {
      {"wide", 600, 60},                           // 608 x 62: two levels, the coarsest 304 x 31
      {"tall", 60, 400},                           // 64 x 416 (62 rounded up to 64): the coarsest 32 x 208
      {"very wide", 592, 12},                      // 608 x 14: 304 x 7 is too small, one level
      {"narrow", 8, 300},                          // 12 x 304 never halves: 6 is not a multiple of 4
      {"tiny", 3, 3},                              // one 4 x 4 level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Photo image = Crop(coffee, 0, 0, c.width, c.height);
    InCoreResult result = SolvePhotoInCore<float>(image, 5);
    EXPECT_LT(RmsError(result.solution.data(), result.solveWidth, image), 0.02);
  }
}

// 928 x 4096 halves to 116 x 512 and stops there: 58 is not a multiple of 4.
TEST_F(InCoreSolve, ChainStopsBeforeAWidthNotAMultipleOfFour) {
  Photo image = Synthetic(900, 4095);
  InCoreResult result = SolvePhotoInCore<float>(image, 5);
  ASSERT_EQ(result.solveWidth, 928);
  ASSERT_EQ(result.solveHeight, 4096);
  EXPECT_LT(RmsError(result.solution.data(), result.solveWidth, image), 0.01);
}

// A level four rows high has no interior rows, so its stencil is normalised by another centre than
// its finer neighbour's; the prolonged correction must still arrive in the finer level's units.
TEST_F(InCoreSolve, CoarsestLevelWithoutInteriorRows) {
  const int iterationCounts[] = {5, 20};
  for (int iterations : iterationCounts) {
    Photo image = Synthetic(120, 6);  // 128 x 8 with minMGRes 16, the coarsest level 64 x 4
    InCoreResult result = SolvePhotoInCore<float>(image, iterations, 16);
    ASSERT_EQ(result.solveHeight, 8);
    EXPECT_LT(RmsError(result.solution.data(), result.solveWidth, image), iterations == 5 ? 0.1 : 0.01);
  }
}

TEST_F(InCoreSolve, RequestedAverageSetsTheChannelMeans) {
  Photo crop = Crop(coffee, 120, 40, 300, 200);
  const double average[3] = {0.25, 0.5, 0.75};
  InCoreResult result = SolvePhotoInCore<float>(crop, 5, 64, true, average);
  for (int c = 0; c < 3; c++) {
    double sum = 0;
    for (int y = 0; y < crop.height; y++)
      for (int x = 0; x < crop.width; x++) sum += result.solution[(3 * y + c) * result.solveWidth + x];
    EXPECT_NEAR(sum / (crop.width * crop.height), average[c], 1e-4) << "channel " << c;
  }
}

// Integer photos have integer gradients, which every sample type holds exactly.
TEST_F(InCoreSolve, EverySampleTypeGivesTheFloatResult) {
  Photo crop = Crop(coffee, 300, 100, 200, 150);
  InCoreResult reference = SolvePhotoInCore<float>(crop, 5);
  InCoreResult results[] = {SolvePhotoInCore<half>(crop, 5), SolvePhotoInCore<short>(crop, 5),
                            SolvePhotoInCore<int>(crop, 5), SolvePhotoInCore<double>(crop, 5)};
  const char* names[] = {"half", "short", "int", "double"};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(results[i].solution.size(), reference.solution.size());
    EXPECT_EQ(results[i].solution, reference.solution);
  }
}

TEST_F(InCoreSolve, SyntheticImageOfAwkwardSize) {
  Photo image = Synthetic(333, 177);
  InCoreResult result = SolvePhotoInCore<float>(image, 5);
  EXPECT_LT(RmsError(result.solution.data(), result.solveWidth, image), 0.01);
}

TEST_F(InCoreSolve, QuietWithoutVerbosity) {
  Photo crop = Crop(coffee, 0, 0, 100, 100);
  ::testing::internal::CaptureStdout();
  SolvePhotoInCore<float>(crop, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Sharing the channels and the stages of every step over threads changes no bit of the solution:
// rows wide enough to be shared (the photo) and rows that stay on one thread (a narrow crop); and
// rows split by columns, each thread running every stage of its runs of columns of every level,
// as wider rows are (the photo, a width whose last block is narrow, and two levels split, so that
// a coarser level's runs prolong into the finer level's).
TEST_F(InCoreSolve, SolutionIsTheSameForEveryThreadCount) {
  struct Case {
    const char* name;
    Photo photo;
    bool splitColumns;
  };
  const Case cases[] = {
      {"photo", coffee, false},
      {"narrow crop", Crop(coffee, 100, 50, 60, 300), false},
      {"photo, rows split by columns", coffee, true},
      {"rows of 772 columns split by columns", Synthetic(772, 260), true},
      {"a coarser level split too, its last part 8 columns", Synthetic(1040, 320), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSolverThreads(1);
    InCoreResult floats = SolvePhotoInCore<float>(c.photo, 3);
    if (c.splitColumns) SetMinSplitColumns(2 * kRoundingBlockColumns);
    for (int threads : {2, 3, 5, 8}) {
      SCOPED_TRACE(threads);
      SetSolverThreads(threads);
      ASSERT_EQ(SolverThreads(), threads);
      InCoreResult threaded = SolvePhotoInCore<float>(c.photo, 3);
      ASSERT_EQ(threaded.solution.size(), floats.solution.size());
      EXPECT_EQ(memcmp(threaded.solution.data(), floats.solution.data(), floats.solution.size() * sizeof(float)), 0);
    }
    SetMinSplitColumns(kDefaultMinSplitColumns);
    SetSolverThreads(1);
    EXPECT_LT(RmsError(floats.solution.data(), floats.solveWidth, c.photo), 0.03) << "the solutions compared are solutions";
  }
}

TEST(LevelCount, HalvesWhileSidesAreEvenWidthsMultiplesOfFourAndGridsLargeEnough) {
  struct Case {
    int width, height, minResolution, levels;
  };
  const Case cases[] = {
      {608, 416, 64, 3},      // 304 x 208, 152 x 104; 76 x 52 is too small
      {928, 4096, 64, 4},     // down to 116 x 512: 58 is not a multiple of 4
      {1024, 1024, 64, 5},    // 64 x 64 is exactly minMGRes^2
      {1024, 1024, 1024, 1},  // out-of-core threshold: 512 x 512 < 1024^2
      {2048, 2048, 1024, 2},
      {124, 84, 64, 1},       // 62 is not a multiple of 4
      {4, 5120, 64, 1},       // a one-pixel-wide strip stays one level
      {208, 12288, 64, 3},    // 104 x 6144, 52 x 3072; 26 is not a multiple of 4
      {40960, 32, 64, 5},     // down to 2560 x 2; 1280 x 1 is too small
      {608, 62, 64, 2},       // 304 x 31, then 31 is odd
      {600, 400, 256, 1},     // 300 x 200 < 256^2
      {64, 416, 64, 2},       // 32 x 208 holds 6656 samples; 16 x 104 too few
  };
  for (const Case& c : cases)
    EXPECT_EQ(CountLevels(c.width, c.height, c.minResolution), c.levels)
        << c.width << " x " << c.height << " with " << c.minResolution;
}

TEST(InCoreSolveFailure, RefusesZeroIterations) {
  std::vector<float> x(3 * 3 * 4, 0.0f), y(3 * 4 * 3, 0.0f), solution(4 * 4 * 3, 0.0f);
  MemoryBackedGrid xGrid(x.data(), 3 * 3 * 4, 4), yGrid(y.data(), 4 * 3 * 4, 3);
  const double average[3] = {0, 0, 0};
  SolveGeometry geometry;
  geometry.imageWidth = geometry.imageHeight = 3;
  geometry.solveWidth = geometry.solveHeight = 4;
  EXPECT_EXIT(SolveInCore<float>(Params(0, average), geometry, &xGrid, &yGrid, solution.data()),
              ::testing::ExitedWithCode(1), "iterations");
}

}  // namespace
