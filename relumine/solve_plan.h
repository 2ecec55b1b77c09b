// The solve plan of relumine: image, working and solve sizes, in-core choice and requested mean colour.
#pragma once

#include <cstdint>

#include "multigrid/solve_params.h"

struct SolvePlan {
  int imageWidth = 0, imageHeight = 0;      // W x H: the output image
  int workingWidth = 0, workingHeight = 0;  // Wp x Hp: the grid the gradient files describe
  int solveWidth = 0, solveHeight = 0;      // Sw x Sh: the multigrid grid
  bool inCore = false;
  bool wrapX = false;  // the rows wrap around: no padding column, the solve width is the image width
  bool averageGiven = false;
  double average[3] = {0, 0, 0};

  // The image and solve sizes as the solver takes them.
  SolveGeometry geometry() const {
    SolveGeometry geometry;
    geometry.imageWidth = imageWidth;
    geometry.imageHeight = imageHeight;
    geometry.solveWidth = solveWidth;
    geometry.solveHeight = solveHeight;
    geometry.wrapX = wrapX;
    return geometry;
  }
};

// A solve grid and the level its in-core chain solves exactly (out-of-core the same level ends the
// nested in-core chain below the out-of-core levels).
struct SolveGrid {
  int64_t width = 0, height = 0;
  int64_t exactWidth = 0, exactHeight = 0;
};

// The solve grid for a working grid of width x height. A chain halving h times needs a width that
// is a multiple of 4 * 2^h (every level is relaxed four columns at a time) and a height that is a
// multiple of 2^h; fewer halvings pad less but leave a larger level to the exact solve, whose work
// grows with its samples times its shorter side. The grid is the smallest over the working one
// for the fewest halvings whose exact level's work stays within 128 minMGRes^3 (a 320 x 320 level
// at the default 64: about 0.1 s on one thread), or else the one of least exact work. The grid is
// the same in-core and out-of-core: out-of-core, its levels halve down to the in-memory size
// wherever inCoreRes is above the exact level's side.
// The last rows of a pass come out less accurate (ten times, measured, over the last rows of the
// grid), so they are kept off the image: the grid keeps 2 iterations + 2 rows below the working
// ones whenever it adds rows at all, and always for `padded` gradients (whose last row and column
// step to zero, so that rows of zero gradients below them leave the solution on the image as it
// is). Rows added below unpadded gradients do change it, so those grids keep the working height
// where the chain allows it.
// With wrapX the rows wrap around: the width is the working width itself (periodic levels take
// any width, and halve while it is even and the half keeps kMinPeriodicWidth columns), and only
// the height is chosen, by the same rule.
SolveGrid ChooseSolveGrid(int64_t width, int64_t height, bool padded, int minMGRes, int iterations,
                          bool wrapX = false);

// The plan for an image of width x height: in-core when the in-core solve grid has fewer than
// inCoreRes^2 samples. With wrapX no column is added, whatever noPad says.
SolvePlan MakeSolvePlan(int width, int height, bool noPad, int minMGRes, int inCoreRes, int iterations,
                        const float* average, bool wrapX = false);
