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

// The smallest size of the form minMGRes * 2^k, stepped back by 2 * 2^k while it stays above n.
int64_t SolveSize(int64_t n, int64_t minMGRes);

// The plan for an image of width x height. The solve width is also rounded up to a multiple of 4,
// which every level of the solver needs. With wrapX the rows wrap around: the width is neither
// padded nor rounded (periodic levels take any width), and only the height is.
SolvePlan MakeSolvePlan(int width, int height, bool noPad, int minMGRes, int inCoreRes, const float* average,
                        bool wrapX = false);
