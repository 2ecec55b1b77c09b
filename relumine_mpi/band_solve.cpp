// One V-cycle over the bands of a distributed solve: every rank streams its band of every level, the coarse level is solved once on rank 0 and shared.
#include "relumine_mpi/band_solve.h"

#include <Imath/half.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_server.h"
#include "image/sample_types.h"
#include "multigrid/channel_team.h"
#include "multigrid/level_memory.h"
#include "multigrid/mean_prediction.h"
#include "multigrid/multigrid_streaming_solver.h"
#include "multigrid/solve_drivers.h"
#include "multigrid/streaming_divergence.h"
#include "relumine_mpi/band_halo_exchange.h"
#include "support/fatal_error.h"
#include "support/progress_display.h"
#include "support/timing.h"

namespace {

// The coarse level between the bands and rank 0: the ranks' own columns of the right-hand side
// and of the relaxed solution gathered into whole rows there (MPI_Gatherv), and after rank 0's
// solve each rank's band rows of the solution, halo columns included, sent back (MPI_Scatterv).
// Rows hold three planes of the row width each.
class CoarseLevelExchange {
 public:
  CoarseLevelExchange(const std::vector<BandLayout>& layouts, int level, int height)
      : ranks(static_cast<int>(layouts.size())), height(height), counts(ranks), displacements(ranks),
        bandCounts(ranks), bandDisplacements(ranks) {
    int offset = 0, bandOffset = 0;
    for (int r = 0; r < ranks; r++) {
      bands.push_back(layouts[r].level[level]);
      counts[r] = bands[r].bandWidth * 3 * height;
      displacements[r] = offset;
      offset += counts[r];
      bandCounts[r] = bands[r].rowWidth() * 3 * height;
      bandDisplacements[r] = bandOffset;
      bandOffset += bandCounts[r];
    }
    width = bands[0].levelWidth;
    ownFloats = offset;
    bandFloats = bandOffset;
  }

  // Whole level rows on rank 0 (`whole`, left empty elsewhere) from every rank's band rows.
  void Gather(MPI_Comm comm, int rank, const std::vector<float>& local, std::vector<float>& whole) {
    const BandLevel& mine = bands[rank];
    std::vector<float> own(static_cast<size_t>(counts[rank]));
    for (int y = 0; y < height; y++)
      for (int c = 0; c < 3; c++)
        memcpy(own.data() + (static_cast<size_t>(y) * 3 + c) * mine.bandWidth,
               local.data() + (static_cast<size_t>(y) * 3 + c) * mine.rowWidth() + mine.haloLeft,
               sizeof(float) * mine.bandWidth);
    std::vector<float> packed(rank == 0 ? static_cast<size_t>(ownFloats) : 0);
    MPI_Gatherv(own.data(), counts[rank], MPI_FLOAT, packed.data(), counts.data(), displacements.data(), MPI_FLOAT, 0,
                comm);
    whole.clear();
    if (rank != 0) return;
    whole.assign(static_cast<size_t>(width) * 3 * height, 0.0f);
    for (int r = 0; r < ranks; r++)
      for (int y = 0; y < height; y++)
        for (int c = 0; c < 3; c++)
          memcpy(whole.data() + (static_cast<size_t>(y) * 3 + c) * width + bands[r].bandStart,
                 packed.data() + displacements[r] + (static_cast<size_t>(y) * 3 + c) * bands[r].bandWidth,
                 sizeof(float) * bands[r].bandWidth);
  }

  // Every rank's rows, halo columns included, from rank 0's whole level rows.
  void Scatter(MPI_Comm comm, int rank, const std::vector<float>& whole, std::vector<float>& local) const {
    std::vector<float> packed(rank == 0 ? static_cast<size_t>(bandFloats) : 0);
    if (rank == 0)
      for (int r = 0; r < ranks; r++)
        for (int y = 0; y < height; y++)
          for (int c = 0; c < 3; c++)
            memcpy(packed.data() + bandDisplacements[r] + (static_cast<size_t>(y) * 3 + c) * bands[r].rowWidth(),
                   whole.data() + (static_cast<size_t>(y) * 3 + c) * width + bands[r].origin(),
                   sizeof(float) * bands[r].rowWidth());
    MPI_Scatterv(packed.data(), bandCounts.data(), bandDisplacements.data(), MPI_FLOAT, local.data(), bandCounts[rank],
                 MPI_FLOAT, 0, comm);
  }

  int Width() const { return width; }
  // What reaches this rank: on rank 0 the other ranks' columns of the two gathered levels, on
  // every other rank its band rows of the solution.
  long long ReceivedBytes(int rank) const {
    const long long floats = rank == 0 ? 2LL * (ownFloats - counts[0]) : bandCounts[rank];
    return floats * static_cast<long long>(sizeof(float));
  }

 private:
  int ranks, height, width = 0;
  long long ownFloats = 0, bandFloats = 0;
  std::vector<BandLevel> bands;
  std::vector<int> counts, displacements, bandCounts, bandDisplacements;
};

template <class Level>
void CheckHalfRange(const Level* finest) {
  for (const Level* level = finest; level; level = level->coarser) {
    float largest = level->LargestStoredMagnitude();
    if (largest != largest) return;
    if (largest > HALF_MAX)
      FatalError("Out-of-core values reach %g, beyond the range of half storage (%g): run with --fullOOC\n", largest,
                 static_cast<double>(HALF_MAX));
  }
}

// The norms of every level summed over the ranks (each band's halo columns counted once more by
// the rank beside it), printed by rank 0 as the single-process solve prints them.
template <class Level>
void PrintErrors(Level* levels, int count, bool finestFirst, MPI_Comm comm, int rank) {
  std::vector<double> local, total(static_cast<size_t>(2 * count));
  for (int k = 0; k < count; k++) {
    local.push_back(levels[k].RhsNorm2());
    local.push_back(levels[k].ResidualNorm2());
  }
  MPI_Reduce(local.data(), total.data(), 2 * count, MPI_DOUBLE, MPI_SUM, 0, comm);
  if (rank != 0) return;
  for (int i = 0; i < count; i++) {
    int k = finestFirst ? i : count - 1 - i;
    printf("\tError[%d x %d] %g -> %g\n", levels[k].Width(), levels[k].Height(), sqrt(total[2 * k]),
           sqrt(total[2 * k + 1]));
  }
}

template <class Sample, class Storage>
void SolveBandsStored(const SolveParams& params, const SolveGeometry& geometry, const std::vector<BandLayout>& layouts,
                      int rank, bool outOfCore, StreamingGrid* xSource, StreamingGrid* ySource,
                      StreamingGrid* finished, MPI_Comm comm, BandSolveReport& report,
                      const BandSolveHooks& hooks) {
  using Level = MultiGridStreamingSolver<float, 1, 2, 3, Storage>;
  const BandLayout& layout = layouts[rank];
  const int count = layout.levels;
  const int Sw = geometry.solveWidth, Sh = geometry.solveHeight;
  const bool verbose = params.verbosity >= 2;
  const int ranks = static_cast<int>(layouts.size());
  MultiStreamIOServer& server = multiStreamIOServer;
  server.join();

  std::unique_ptr<Level[]> levels(new Level[count]);
  for (int k = 0; k < count; k++) {
    levels[k].coarser = k + 1 < count ? &levels[k + 1] : nullptr;
    levels[k].finer = k > 0 ? &levels[k - 1] : nullptr;
  }
  std::vector<int> rowWidths;
  for (const BandLevel& band : layout.level) rowWidths.push_back(band.rowWidth());
  Level::BuildChain(&levels[0], Sw, Sh, outOfCore, false, &rowWidths);
  // RELUMINE_MPI_BLOCKING_HALO=1 waits for every halo exchange before the step goes on, as a
  // reference for what sending the halo while the step's residual is formed saves.
  const char* blocking = getenv("RELUMINE_MPI_BLOCKING_HALO");
  BandHaloExchange exchange(comm, rank, ranks, blocking && strcmp(blocking, "1") == 0);
  for (int k = 0; k < count; k++) {
    const BandLevel& band = layout.level[k];
    levels[k].SetFixedColumns(band.haloLeft, band.haloRight);
    levels[k].coarseColumnOffset = band.haloLeft / 2;
    levels[k].haloExchange = &exchange;
  }
  Level* finest = &levels[0];
  Level* coarsest = &levels[count - 1];
  const BandLevel& coarseBand = layout.level[count - 1];
  const int coarseHeight = coarsest->Height();
  const int coarseRowBytes = coarseBand.rowWidth() * 3 * static_cast<int>(sizeof(float));
  std::vector<float> coarseRhs(static_cast<size_t>(coarseBand.rowWidth()) * 3 * coarseHeight);
  std::vector<float> coarseSolution(coarseRhs.size());
  MemoryBackedGrid rhsGrid(coarseRhs.data(), coarseRowBytes, coarseHeight);
  MemoryBackedGrid solutionGrid(coarseSolution.data(), coarseRowBytes, coarseHeight);
  auto setUpPass = [&](bool computeResidual) {
    for (int k = 0; k < count; k++) {
      levels[k].ClearNorms();
      levels[k].SetComputeResidual(computeResidual);
    }
  };
  const char* name = outOfCore ? "Out-Of-Core" : "In-Core";

  // Out-of-core the covered mean is predicted from the stored rows and the coarse solution, as
  // relumine predicts it: each rank sums its own columns.
  std::unique_ptr<MeanPrediction<Level>> prediction;
  if (outOfCore) {
    std::vector<LevelColumns> columns;
    for (const BandLevel& band : layout.level)
      columns.push_back({band.levelWidth, band.origin(), band.haloLeft, band.haloLeft + band.bandWidth});
    prediction = std::make_unique<MeanPrediction<Level>>(finest, geometry, &columns);
  }

  // Restriction: the gradients are read once; the coarsest band level's right-hand side and
  // relaxed solution land in the coarse rows.
  StreamingDivergence<float, 1, 2, 3, Sample> divergence;
  divergence.gradientRows = 5;
  divergence.xSource = xSource;
  divergence.ySource = ySource;
  divergence.downstream = finest;
  divergence.tableWidth = Sw;
  setUpPass(true);
  PassEnds<float> restrictionEnds;
  restrictionEnds.upstream = &divergence;
  restrictionEnds.rhsSink = &rhsGrid;
  restrictionEnds.output = &solutionGrid;
  finest->AttachPass(restrictionEnds);
  double start = GetTime();
  divergence.Init(finest->Width(), finest->Height());
  finest->InitRestriction(params.iterations);
  if (outOfCore) server.start();
  ProgressDisplay restrictionProgress("Restriction", Sh, params.progress && rank == 0);
  BeginMappingLevelMemory();
  for (int row = 1; divergence.StepRestriction(); row++) restrictionProgress.Update(row);
  finest->FinishRestriction();
  if (outOfCore) server.join();
  restrictionProgress.Finish();
  if (verbose) {
    if (rank == 0) printf("%s Restriction:    %f\n", name, GetTime() - start);
    PrintErrors(levels.get(), count, true, comm, rank);
  }
  Level::EndPass(finest);
  CheckHalfRange(finest);

  // The coarse level, solved once on rank 0 by relumine's nested solve; every rank gets its band
  // of the solution back and keeps its own right-hand-side rows, whose halo columns already hold
  // the neighbours' values from the last exchanges of the pass.
  start = GetTime();
  CoarseLevelExchange coarse(layouts, count - 1, coarseHeight);
  std::vector<float> wholeRhs, wholeSolution;
  coarse.Gather(comm, rank, coarseRhs, wholeRhs);
  coarse.Gather(comm, rank, coarseSolution, wholeSolution);
  report.coarseBytes = coarse.ReceivedBytes(rank);
  if (rank == 0)
    SolveCoarseInCore(params, geometry, wholeRhs.data(), wholeSolution.data(), coarse.Width(), coarseHeight);
  wholeRhs = std::vector<float>();
  if (prediction) {
    double partial[3] = {}, sums[3];
    prediction->AddStoredSums(partial);
    if (rank == 0) prediction->AddCoarseSums(wholeSolution.data(), coarse.Width(), coarseHeight, partial);
    MPI_Allreduce(partial, sums, 3, MPI_DOUBLE, MPI_SUM, comm);
    for (int c = 0; c < 3; c++) report.predictedMean[c] = sums[c] / prediction->Count();
    report.meanPredicted = true;
  }
  coarse.Scatter(comm, rank, wholeSolution, coarseSolution);
  report.coarseSeconds = GetTime() - start;
  if (prediction && hooks.meanPredicted) hooks.meanPredicted(report.predictedMean);
  if (!outOfCore && hooks.finishedRowsStore) hooks.finishedRowsStore(finest->SolutionStore());

  // Prolongation into the finished rows.
  setUpPass(params.verbosity != 0);
  PassEnds<float> prolongationEnds;
  prolongationEnds.initialSolution = &solutionGrid;
  prolongationEnds.rhsInput = &rhsGrid;
  prolongationEnds.output = finished;
  if (outOfCore) finished->setServer(&server);
  start = GetTime();
  finest->AttachPass(prolongationEnds);
  coarsest->InitProlongation(params.iterations);
  if (outOfCore) server.start();
  ProgressDisplay prolongationProgress("Prolongation", Sh, params.progress && rank == 0);
  while (coarsest->StepProlongation()) prolongationProgress.Update(finest->RowClock());
  Level::DrainProlongation(coarsest->finer);
  if (outOfCore) server.join();
  prolongationProgress.Finish();
  if (verbose) {
    if (rank == 0) printf("%s Prolongation:    %f\n", name, GetTime() - start);
    PrintErrors(levels.get(), count, false, comm, rank);
  }
  Level::EndPass(coarsest);
  finished->setServer(nullptr);
  if (hooks.passOver) hooks.passOver();
  report.haloBytes = exchange.BytesSent();
  report.haloMessages = exchange.MessagesSent();
  report.haloSeconds = exchange.Seconds();
}

}  // namespace

template <class Sample>
void SolveBands(const SolveParams& params, const SolveGeometry& geometry, const std::vector<BandLayout>& layouts,
                int rank, bool outOfCore, StreamingGrid* xSource, StreamingGrid* ySource, StreamingGrid* finished,
                MPI_Comm comm, BandSolveReport& report, const BandSolveHooks& hooks) {
  if (params.threads > 0) SetSolverThreads(params.threads);
  if (!outOfCore)
    SolveBandsStored<Sample, float>(params, geometry, layouts, rank, false, xSource, ySource, finished, comm, report,
                                    hooks);
  else if (params.fullOOC)
    SolveBandsStored<Sample, float>(params, geometry, layouts, rank, true, xSource, ySource, finished, comm, report,
                                    hooks);
  else
    SolveBandsStored<Sample, half>(params, geometry, layouts, rank, true, xSource, ySource, finished, comm, report,
                                    hooks);
}

#define INSTANTIATE_BAND_SOLVE(Sample)                                                                              \
  template void SolveBands<Sample>(const SolveParams&, const SolveGeometry&, const std::vector<BandLayout>&, int, \
                                   bool, StreamingGrid*, StreamingGrid*, StreamingGrid*, MPI_Comm, BandSolveReport&, \
                                   const BandSolveHooks&);
FOR_EACH_SAMPLE_TYPE(INSTANTIATE_BAND_SOLVE)
