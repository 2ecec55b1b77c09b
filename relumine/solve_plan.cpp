// The solve plan of relumine: image, working and solve sizes, in-core choice and requested mean colour.
#include "relumine/solve_plan.h"

int64_t SolveSize(int64_t n, int64_t minMGRes) {
  int64_t v = minMGRes;
  while (v < n) v *= 2;
  int64_t step = 2 * (v / minMGRes);
  while (v - step > n) v -= step;
  return v;
}

SolvePlan MakeSolvePlan(int width, int height, bool noPad, int minMGRes, int inCoreRes, const float* average,
                        bool wrapX) {
  SolvePlan plan;
  plan.imageWidth = width;
  plan.imageHeight = height;
  plan.wrapX = wrapX;
  plan.workingWidth = noPad || wrapX ? width : width + 1;
  plan.workingHeight = noPad ? height : height + 1;
  int64_t solveWidth = wrapX ? width : (SolveSize(plan.workingWidth, minMGRes) + 3) / 4 * 4;
  plan.solveWidth = static_cast<int>(solveWidth);
  plan.solveHeight = static_cast<int>(SolveSize(plan.workingHeight, minMGRes));
  plan.inCore = static_cast<int64_t>(plan.solveWidth) * plan.solveHeight <
                static_cast<int64_t>(inCoreRes) * inCoreRes;
  if (average) {
    plan.averageGiven = true;
    for (int c = 0; c < 3; c++) plan.average[c] = average[c];
  }
  return plan;
}
