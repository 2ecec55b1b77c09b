// The solve plan: working size, solve size and the in-core choice.
#include "relumine/solve_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "multigrid/solver_test_support.h"

namespace {

// Sides of 2^n + 1 (a power-of-two image with patchmeld's padding), 2^n, odd, tiny and strips:
// the grid, the level the exact solve takes, and the round trip of a photo's own gradients through
// the in-core solve on that grid.
TEST(ChooseSolveGrid, SmallestGridOfTheChainAndAnAccurateRoundTrip) {
  struct Case {
    int width, height;
    bool noPad;
    int64_t solveWidth, solveHeight, exactWidth, exactHeight;
  } cases[] = {
      // 257 x 257: the whole grid is solved exactly; the width is rounded up to four, and the
      // height keeps 12 rows below the image.
      {256, 256, false, 260, 269, 260, 269},
      {256, 256, true, 256, 256, 64, 64},
      {255, 255, false, 256, 268, 64, 67},
      {511, 511, false, 512, 524, 128, 131},
      // 1025: two halvings to 260, so a multiple of 16 wide; the 12 rows below the image make 1040.
      {1024, 1024, false, 1040, 1040, 260, 260},
      {1024, 1024, true, 1024, 1024, 64, 64},
      {301, 203, false, 304, 216, 76, 54},
      {1000, 600, false, 1008, 616, 252, 154},
      {1, 1, false, 4, 14, 4, 14},
      {7, 3, false, 8, 16, 8, 16},
      {3, 700, false, 4, 713, 4, 713},
      {700, 3, false, 704, 16, 704, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << (c.noPad ? " unpadded" : ""));
    SolvePlan plan = MakeSolvePlan(c.width, c.height, c.noPad, 64, 1 << 15, 5, nullptr);
    SolveGrid grid = ChooseSolveGrid(plan.workingWidth, plan.workingHeight, !c.noPad, 64, 5);
    EXPECT_EQ(plan.solveWidth, c.solveWidth);
    EXPECT_EQ(plan.solveHeight, c.solveHeight);
    EXPECT_EQ(grid.width, c.solveWidth);
    EXPECT_EQ(grid.height, c.solveHeight);
    EXPECT_EQ(grid.exactWidth, c.exactWidth);
    EXPECT_EQ(grid.exactHeight, c.exactHeight);

    solver_test::Photo photo = solver_test::Synthetic(c.width, c.height);
    solver_test::GradientFiles<float> files(photo, !c.noPad);
    MemoryBackedGrid xGrid = files.XGrid(), yGrid = files.YGrid();
    double mean[3];
    solver_test::PhotoMean(photo, mean);
    std::vector<float> solution(static_cast<size_t>(plan.solveWidth) * plan.solveHeight * 3, 0.0f);
    SolveInCore<float>(solver_test::Params(5, mean), plan.geometry(), &xGrid, &yGrid, solution.data());
    double rms = solver_test::RmsError(solution.data(), plan.solveWidth, photo);
    printf("%d x %d%s -> %d x %d, exact %lld x %lld: RMS %.5f\n", c.width, c.height, c.noPad ? " unpadded" : "",
           plan.solveWidth, plan.solveHeight, static_cast<long long>(grid.exactWidth),
           static_cast<long long>(grid.exactHeight), rms);
    EXPECT_LT(rms, 0.009);
  }
}

TEST(MakeSolvePlan, SizesAndInCoreChoice) {
  struct Case {
    int width, height;
    bool noPad;
    int minMGRes, inCoreRes;
    int workingWidth, workingHeight, solveWidth, solveHeight;
    bool inCore;
  } cases[] = {
      // In-core exactly when the solve grid (1008 x 1000 = 1004^2 - 16) has fewer than inCoreRes^2 samples.
      {1000, 1000, true, 64, 1004, 1000, 1000, 1008, 1000, true},
      {1000, 1000, true, 64, 1003, 1000, 1000, 1008, 1000, false},
      {1000, 1000, false, 64, 1024, 1001, 1001, 1008, 1016, true},
      {600, 400, false, 64, 1024, 601, 401, 608, 414, true},
      {512, 256, true, 64, 1024, 512, 256, 512, 256, true},
      {48, 48, false, 64, 1024, 49, 49, 52, 61, true},
      {1, 1, false, 64, 1024, 2, 2, 4, 14, true},
      // inCoreRes squared is formed in 64 bits.
      {100000, 100000, true, 64, 100000, 100000, 100000, 100352, 100352, false},
      {60000, 60000, true, 64, 70000, 60000, 60000, 60416, 60160, true},
  };
  for (const Case& c : cases) {
    SolvePlan plan = MakeSolvePlan(c.width, c.height, c.noPad, c.minMGRes, c.inCoreRes, 5, nullptr);
    EXPECT_EQ(plan.imageWidth, c.width);
    EXPECT_EQ(plan.imageHeight, c.height);
    EXPECT_EQ(plan.workingWidth, c.workingWidth) << c.width;
    EXPECT_EQ(plan.workingHeight, c.workingHeight) << c.height;
    EXPECT_EQ(plan.solveWidth, c.solveWidth) << c.width;
    EXPECT_EQ(plan.solveHeight, c.solveHeight) << c.height;
    EXPECT_EQ(plan.inCore, c.inCore) << c.width << " x " << c.height << " " << c.inCoreRes;
    EXPECT_EQ(plan.solveWidth % 4, 0);
  }
}

TEST(MakeSolvePlan, RequestedAverage) {
  SolvePlan none = MakeSolvePlan(10, 10, false, 64, 1024, 5, nullptr);
  EXPECT_FALSE(none.averageGiven);
  EXPECT_EQ(none.average[0], 0.0);
  const float average[3] = {0.25f, 0.5f, 0.75f};
  SolvePlan given = MakeSolvePlan(10, 10, false, 64, 1024, 5, average);
  EXPECT_TRUE(given.averageGiven);
  EXPECT_EQ(given.average[2], 0.75);
}

}  // namespace
