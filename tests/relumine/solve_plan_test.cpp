// The solve plan: working size, solve size and the in-core choice.
#include "relumine/solve_plan.h"

#include <gtest/gtest.h>

namespace {

TEST(SolveSize, WorkedExamples) {
  struct Case {
    int64_t n, minMGRes, size;
  } cases[] = {
      {1001, 64, 1024}, {900, 64, 928}, {992, 64, 1024}, {50, 64, 52}, {64, 64, 64},
      {1, 64, 2},       {65, 64, 68},   {4097, 64, 4352}, {100000, 64, 102400},
  };
  for (const Case& c : cases) EXPECT_EQ(SolveSize(c.n, c.minMGRes), c.size) << c.n;
}

TEST(SolveSize, NeverSmallerThanTheWorkingSize) {
  for (int64_t minMGRes : {2, 3, 16, 64, 100})
    for (int64_t n = 1; n < 3000; n++) EXPECT_GE(SolveSize(n, minMGRes), n) << n << " " << minMGRes;
}

TEST(MakeSolvePlan, SizesAndInCoreChoice) {
  struct Case {
    int width, height;
    bool noPad;
    int minMGRes, inCoreRes;
    int workingWidth, workingHeight, solveWidth, solveHeight;
    bool inCore;
  } cases[] = {
      {1000, 1000, false, 64, 1024, 1001, 1001, 1024, 1024, false},
      {1000, 1000, true, 64, 1024, 1000, 1000, 1024, 1024, false},
      {1000, 1000, false, 64, 1025, 1001, 1001, 1024, 1024, true},
      {600, 400, false, 64, 1024, 601, 401, 608, 416, true},
      {512, 256, true, 64, 1024, 512, 256, 512, 256, true},
      // Solve widths that the size rule leaves off a multiple of four are rounded up.
      {48, 48, false, 64, 1024, 49, 49, 52, 50, true},
      {1, 1, false, 64, 1024, 2, 2, 4, 4, true},
      // inCoreRes squared is formed in 64 bits.
      {100000, 100000, true, 64, 100000, 100000, 100000, 102400, 102400, false},
      {60000, 60000, true, 64, 70000, 60000, 60000, 61440, 61440, true},
  };
  for (const Case& c : cases) {
    SolvePlan plan = MakeSolvePlan(c.width, c.height, c.noPad, c.minMGRes, c.inCoreRes, nullptr);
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
  SolvePlan none = MakeSolvePlan(10, 10, false, 64, 1024, nullptr);
  EXPECT_FALSE(none.averageGiven);
  EXPECT_EQ(none.average[0], 0.0);
  const float average[3] = {0.25f, 0.5f, 0.75f};
  SolvePlan given = MakeSolvePlan(10, 10, false, 64, 1024, average);
  EXPECT_TRUE(given.averageGiven);
  EXPECT_EQ(given.average[2], 0.75);
}

}  // namespace
