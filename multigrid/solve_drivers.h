// The two solve entry points (in-core, out-of-core) and the nested in-core solve of a coarse problem.
#pragma once

#include "grid/streaming_grid.h"

// Each entry runs one V-cycle (a restriction pass, a conjugate-gradient or nested solve of the
// coarsest problem, a prolongation pass) and fixes the mean colour of the result to `average`.
// Solution rows hold three channel planes of the row width, one after another.

// xGrid / yGrid: in-memory gradient grids of `Sample`s. `solution`: Sw * Sh * 3 zeroed floats.
template <class Sample>
void SolveInCore(int minMGRes, StreamingGrid* xGrid, StreamingGrid* yGrid, float* solution, int Sw, int Sh,
                 int iterations, const double average[3], int W, int H, int fullWidth, int fullHeight);

// xSource / ySource: row-stream clients; every one of the Sh solve rows goes to `writer`.
template <class Sample, class Storage>
void SolveOutOfCore(StreamingGrid* xSource, StreamingGrid* ySource, StreamingGrid* writer, int Sw, int Sh,
                    int iterations, int inCoreRes, int minMGRes, const double average[3], int W, int H);

// rhs / solution: wc x hc coarse buffers; `solution` holds the initial guess on entry.
void SolveCoarseInCore(int minMGRes, float* rhs, float* solution, int wc, int hc, int iterations,
                       const double average[3], int W, int H, int Sw, int Sh);

// Levels of a chain over width x height: each level below the first has the size CoarserLevelSize
// gives (both sides halved) and at least minResolution^2 samples.
int CountLevels(int width, int height, int minResolution);
