// One V-cycle over the bands of a distributed solve: every rank streams its band of every level, the coarse level is solved once on rank 0 and shared.
#pragma once

#include <mpi.h>

#include <functional>
#include <vector>

#include "grid/streaming_grid.h"
#include "multigrid/solve_params.h"
#include "relumine_mpi/band_layout.h"

// What a rank's solve moved between ranks and how long it took.
struct BandSolveReport {
  long long haloBytes = 0, haloMessages = 0;
  double haloSeconds = 0;
  long long coarseBytes = 0;  // the coarse level received: by rank 0 the gathered columns, by others their band
  double coarseSeconds = 0;   // the gather, the solve on rank 0 and the scatter of the coarse level
  // Out-of-core: the covered mean of every channel as predicted before the prolongation pass.
  bool meanPredicted = false;
  double predictedMean[3] = {};
};

// What the caller does between the stages of the solve, on every rank; any may be empty.
struct BandSolveHooks {
  // Out-of-core, once the covered mean is predicted, before the prolongation pass gives its first
  // row: rows that go out as they finish take their shift from it.
  std::function<void(const double predicted[3])> meanPredicted;
  // In memory, before the prolongation pass: the finest band level's solution store (three planes
  // of the band's row width a row, random access). The pass reads its row r for the last time
  // before it finishes row r, so the finished rows can be kept over it.
  std::function<void(StreamingGrid& finestSolution)> finishedRowsStore;
  // After the prolongation pass, while that store is still there.
  std::function<void()> passOver;
};

// Runs the restriction pass over the rank's bands of `layout.levels` levels (the gradients read
// from xSource and ySource, rows of layout.level[0].rowWidth() pixels), gathers the coarsest
// band level onto rank 0, solves it there as relumine's nested solve does, hands every rank its
// band of the solution and runs the prolongation pass into `finished`. `layouts` holds every
// rank's layout. Out-of-core the level stores live in scratch files (half, or float with
// params.fullOOC), in memory otherwise; `hooks` are called as they say.
template <class Sample>
void SolveBands(const SolveParams& params, const SolveGeometry& geometry, const std::vector<BandLayout>& layouts,
                int rank, bool outOfCore, StreamingGrid* xSource, StreamingGrid* ySource, StreamingGrid* finished,
                MPI_Comm comm, BandSolveReport& report, const BandSolveHooks& hooks);
