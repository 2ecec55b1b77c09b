// The two solve entry points (in-core, out-of-core) and the nested in-core solve of a coarse problem.
#pragma once

#include "grid/streaming_grid.h"
#include "multigrid/solve_params.h"

// Each entry runs one V-cycle (a restriction pass, an exact or nested solve of the coarsest
// problem, a prolongation pass) and fixes the mean colour of the result to params.average over
// the image. Solution rows hold three channel planes of the row width, one after another.

// The most Gauss-Seidel sweeps per level and pass. A level's row clock runs about 2 sweeps
// rows ahead of its output and relaxes `sweeps` rows per step, so the pass costs grow with the
// square of the count; the bound also keeps every row index of the schedule (image side up to
// 2^24 plus 2 sweeps + 1) far inside 32-bit integers.
constexpr int kMaxIterations = 1024;

// xGrid / yGrid: gradient grids of `Sample`s, in memory or row-stream clients (read once, row by
// row, on the I/O server's threads); every one of the Sh solve rows goes to `writer`, in order,
// once the whole solution and its mean are known (the writer is asked for no row before). The
// finished rows are formed in the finest level's solution store, each over the stored row it
// replaces, so that the solve holds nothing beyond its levels' stores.
template <class Sample>
void SolveInCore(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xGrid,
                 StreamingGrid* yGrid, StreamingGrid* writer);
// The same into `solution`: Sw * Sh * 3 floats.
template <class Sample>
void SolveInCore(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xGrid,
                 StreamingGrid* yGrid, float* solution);

// xSource / ySource: row-stream clients; every one of the Sh solve rows goes to `writer`. The
// levels are stored as half, or as float with params.fullOOC. With params.predictedMean the rows
// reach the writer during the prolongation pass, at the mean predicted before it (verbose: the
// prediction's error once the pass is over); otherwise after it, through a scratch file, at the
// exact mean.
template <class Sample>
void SolveOutOfCore(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xSource,
                    StreamingGrid* ySource, StreamingGrid* writer);

// rhs / solution: wc x hc coarse buffers of a halving of the solve grid; `solution` holds the
// initial guess on entry.
void SolveCoarseInCore(const SolveParams& params, const SolveGeometry& geometry, float* rhs, float* solution,
                       int wc, int hc);

// Ends the run when a channel's sum is not finite (gradients holding infinities or NaNs, or
// values beyond float): such a solution must never be written as a result.
void CheckFinite(const double sums[3]);

// Levels of a chain over width x height: each level below the first has the size CoarserLevelSize
// gives (both sides halved) and at least minResolution^2 samples.
int CountLevels(int width, int height, int minResolution, bool periodicColumns = false);
