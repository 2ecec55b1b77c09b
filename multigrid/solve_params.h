// The parameters of a solve and its geometry, the two values every solve entry takes.
#pragma once

// What the solver is asked to do, apart from the grid it works on.
struct SolveParams {
  int iterations = 5;      // Gauss-Seidel sweeps of every relaxation
  int minMGRes = 64;       // in-memory chains halve while a level keeps minMGRes^2 samples
  int inCoreRes = 1024;    // the out-of-core chain hands over to memory below inCoreRes^2 samples
  bool fullOOC = false;    // out-of-core levels stored as float rather than half
  int verbosity = 0;       // 2 prints the timings and norms of every pass
  bool progress = false;   // prints "[%.1f%%]\r" as the passes go
  int threads = 0;         // solver threads (1 to 3); 0 keeps the current number
  double average[3] = {0, 0, 0};  // the mean colour of the result, per channel
  // Out-of-core: the mean is fixed before the last pass from its prediction and the rows go to the
  // writer as they finish, instead of through a scratch file once their mean is known. The result
  // then misses `average` by what that pass's relaxations move the mean.
  bool predictedMean = false;
};

// The image, and the grid the multigrid solver works on (the image at its top-left corner, the
// padding and the rounding up to the solve size around it).
struct SolveGeometry {
  int imageWidth = 0, imageHeight = 0;  // W x H
  int solveWidth = 0, solveHeight = 0;  // Sw x Sh
  // The rows wrap around (a 360-degree panorama): column W - 1 is followed by column 0, the X
  // gradient has a sample between them, and the solve width is the image width.
  bool wrapX = false;
  // The columns and rows of a level of width x height (a halving of the solve grid) that cover
  // the image: ceil(width * W / Sw) and ceil(height * H / Sh).
  int CoveredColumns(int width) const {
    return static_cast<int>((static_cast<long long>(width) * imageWidth + solveWidth - 1) / solveWidth);
  }
  int CoveredRows(int height) const {
    return static_cast<int>((static_cast<long long>(height) * imageHeight + solveHeight - 1) / solveHeight);
  }
};
