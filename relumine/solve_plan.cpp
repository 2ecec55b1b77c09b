// The solve plan of relumine: image, working and solve sizes, in-core choice and requested mean colour.
#include "relumine/solve_plan.h"

#include <algorithm>

#include "multigrid/multigrid_streaming_solver.h"
#include "multigrid/solve_drivers.h"

namespace {

int64_t RoundUp(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// The coarsest level of a chain over width x height whose levels keep at least minimum^2 samples.
void CoarsestOfChain(int64_t& width, int64_t& height, int minimum, bool wrapX) {
  int levels = CountLevels(static_cast<int>(width), static_cast<int>(height), minimum, wrapX);
  width >>= levels - 1;
  height >>= levels - 1;
}

}  // namespace

// Whether a periodic width halves `halvings` times.
bool PeriodicWidthHalves(int64_t width, int halvings) {
  return halvings == 0 || (width % (int64_t(1) << halvings) == 0 && (width >> halvings) >= kMinPeriodicWidth);
}

SolveGrid ChooseSolveGrid(int64_t width, int64_t height, bool padded, int minMGRes, int iterations, bool wrapX) {
  const double exactBound = 128.0 * minMGRes * minMGRes * minMGRes;
  const int64_t rows = height + 2 * static_cast<int64_t>(iterations) + 2;
  SolveGrid fallback;
  double fallbackWork = 0;
  // Past a step of twice the width the grids only grow; the bound keeps sides within int.
  for (int halvings = 0; halvings <= 24 && (wrapX ? PeriodicWidthHalves(width, halvings)
                                                     : (int64_t(4) << halvings) <= 2 * width + 8);
       halvings++) {
    SolveGrid size;
    size.width = wrapX ? width : RoundUp(width, int64_t(4) << halvings);
    size.height = RoundUp(height, int64_t(1) << halvings);
    if (padded || size.height > height) size.height = RoundUp(rows, int64_t(1) << halvings);
    if (size.width > (int64_t(1) << 30) || size.height > (int64_t(1) << 30)) break;
    size.exactWidth = size.width;
    size.exactHeight = size.height;
    CoarsestOfChain(size.exactWidth, size.exactHeight, minMGRes, wrapX);
    double work = static_cast<double>(size.exactWidth * size.exactHeight) *
                  static_cast<double>(std::min(size.exactWidth, size.exactHeight));
    if (work <= exactBound) return size;
    if (fallback.width == 0 || work < fallbackWork) {
      fallback = size;
      fallbackWork = work;
    }
  }
  return fallback;
}

SolvePlan MakeSolvePlan(int width, int height, bool noPad, int minMGRes, int inCoreRes, int iterations,
                        const float* average, bool wrapX) {
  SolvePlan plan;
  plan.imageWidth = width;
  plan.imageHeight = height;
  plan.wrapX = wrapX;
  plan.workingWidth = noPad || wrapX ? width : width + 1;
  plan.workingHeight = noPad ? height : height + 1;
  const int64_t inMemory = static_cast<int64_t>(inCoreRes) * inCoreRes;
  SolveGrid size = ChooseSolveGrid(plan.workingWidth, plan.workingHeight, !noPad, minMGRes, iterations, wrapX);
  plan.inCore = size.width * size.height < inMemory;
  plan.solveWidth = static_cast<int>(size.width);
  plan.solveHeight = static_cast<int>(size.height);
  if (average) {
    plan.averageGiven = true;
    for (int c = 0; c < 3; c++) plan.average[c] = average[c];
  }
  return plan;
}
