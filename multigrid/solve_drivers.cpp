// The two solve entry points (in-core, out-of-core) and the nested in-core solve of a coarse problem.
#include "multigrid/solve_drivers.h"

#include <Imath/half.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fem/tensor_product_solver.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "grid/row_sums.h"
#include "image/sample_types.h"
#include "multigrid/channel_team.h"
#include "multigrid/level_memory.h"
#include "multigrid/mean_prediction.h"
#include "multigrid/multigrid_streaming_solver.h"
#include "multigrid/streaming_divergence.h"
#include "support/fatal_error.h"
#include "support/progress_display.h"
#include "support/timing.h"

int CountLevels(int width, int height, int minResolution, bool periodicColumns) {
  const long long minimum = static_cast<long long>(minResolution) * minResolution;
  int count = 1;
  for (int w = width, h = height, coarseWidth = 0, coarseHeight = 0;
       CoarserLevelSize(w, h, coarseWidth, coarseHeight, periodicColumns);
       w = coarseWidth, h = coarseHeight) {
    if (static_cast<long long>(coarseWidth) * coarseHeight < minimum) break;
    count++;
  }
  return count;
}

namespace {

using InCoreLevel = MultiGridStreamingSolver<float, 1, 2, 3, float>;

void CheckSolveArguments(int iterations, int W, int H) {
  if (iterations < 1) FatalError("The number of Gauss-Seidel iterations must be at least 1: %d\n", iterations);
  if (iterations > kMaxIterations)
    FatalError("The number of Gauss-Seidel iterations must be at most %d: %d\n", kMaxIterations, iterations);
  if (W < 1 || H < 1) FatalError("The image size must be at least 1 x 1: %d x %d\n", W, H);
}

// A chain of levels allocated coarsest first and linked both ways.
template <class Level>
class LevelChain {
 public:
  explicit LevelChain(int count) : levels(new Level[count]), count(count) {
    for (int k = 0; k < count; k++) {
      levels[k].coarser = k > 0 ? &levels[k - 1] : nullptr;
      levels[k].finer = k + 1 < count ? &levels[k + 1] : nullptr;
    }
  }
  ~LevelChain() { delete[] levels; }
  LevelChain(const LevelChain&) = delete;
  LevelChain& operator=(const LevelChain&) = delete;

  Level* finest() { return &levels[count - 1]; }
  Level* coarsest() { return &levels[0]; }

  // Zeroes the norms of every level and chooses whether the pass forms residuals.
  void SetUpPass(bool computeResidual) {
    for (int k = 0; k < count; k++) {
      levels[k].ClearNorms();
      levels[k].SetComputeResidual(computeResidual);
    }
  }

  void PrintErrors(bool finestFirst) const {
    for (int i = 0; i < count; i++) {
      const Level& level = levels[finestFirst ? count - 1 - i : i];
      printf("\tError[%d x %d] %g -> %g\n", level.Width(), level.Height(), sqrt(level.RhsNorm2()),
             sqrt(level.ResidualNorm2()));
    }
  }

 private:
  Level* levels;
  int count;
};

// The right-hand side and the solution of a chain's coarsest level, each presented as a grid.
class CoarseBuffers {
 public:
  CoarseBuffers(int width, int height) : width(width), height(height) {
    size_t values = static_cast<size_t>(width) * height * 3;
    rhs = static_cast<float*>(calloc(values ? values : 1, sizeof(float)));
    solution = static_cast<float*>(calloc(values ? values : 1, sizeof(float)));
    if (!rhs || !solution) FatalError("Failed to allocate\n");
    rhsGrid = new MemoryBackedGrid(rhs, width * 3 * static_cast<int>(sizeof(float)), height);
    solutionGrid = new MemoryBackedGrid(solution, width * 3 * static_cast<int>(sizeof(float)), height);
  }
  ~CoarseBuffers() {
    delete rhsGrid;
    delete solutionGrid;
    free(rhs);
    free(solution);
  }
  CoarseBuffers(const CoarseBuffers&) = delete;
  CoarseBuffers& operator=(const CoarseBuffers&) = delete;

  int width, height;
  float* rhs;
  float* solution;
  MemoryBackedGrid* rhsGrid;
  MemoryBackedGrid* solutionGrid;
};

// The exact solve of the coarsest level's own operator, the channels shared out over the solver threads.
template <class Level>
void SolveCoarsestLevel(const CoarseBuffers& coarse, const Level& level, int verbosity) {
  const int width = coarse.width, height = coarse.height;
  double start = GetTime();
  const auto& tables = level.Tables();
  TensorProductSolver solver(Axis{width, level.PeriodicColumns()}, ReflectedAxis(height), tables.massX,
                             tables.stiffnessX, tables.massY, tables.stiffnessY);
  double rhsSquares[3] = {}, residualSquares[3] = {};
  const size_t count = static_cast<size_t>(width) * height;
  ForEachChannel(width * height, [&](int channel) {
    std::vector<double> b(count), x(count);
    for (int y = 0; y < height; y++)
      for (int column = 0; column < width; column++)
        b[column + static_cast<size_t>(y) * width] = coarse.rhs[(static_cast<size_t>(3) * y + channel) * width + column];
    solver.Solve(b.data(), x.data());
    for (int y = 0; y < height; y++)
      for (int column = 0; column < width; column++)
        coarse.solution[(static_cast<size_t>(3) * y + channel) * width + column] =
            static_cast<float>(x[column + static_cast<size_t>(y) * width]);
    if (verbosity >= 2) {
      for (double value : b) rhsSquares[channel] += value * value;
      double residual = solver.ResidualNorm(b.data(), x.data());
      residualSquares[channel] = residual * residual;
    }
  });
  if (verbosity >= 2) {
    printf("Coarse Solve[%d x %d] (eigen-decomposition): %f\n", width, height, GetTime() - start);
    printf("\tResidual: %g -> %g\n", sqrt(rhsSquares[0] + rhsSquares[1] + rhsSquares[2]),
           sqrt(residualSquares[0] + residualSquares[1] + residualSquares[2]));
  }
}

// Moves each channel's mean over the first columns x rows of a width x height solution to
// average[c]. Each channel is summed and shifted on its own, on the solver threads.
void SetMeanColour(float* solution, int width, int height, int columns, int rows, const double average[3]) {
  double sums[3] = {};
  ForEachChannel(width, [&](int channel) {
    double sum = 0;
    for (int y = 0; y < rows; y++) {
      const float* row = solution + (static_cast<size_t>(3) * y + channel) * width;
      for (int x = 0; x < columns; x++) sum += row[x];
    }
    sums[channel] = sum;
    double shift = average[channel] - sum / (static_cast<double>(columns) * rows);
    for (int y = 0; y < height; y++) {
      float* row = solution + (static_cast<size_t>(3) * y + channel) * width;
      for (int x = 0; x < width; x++) row[x] = static_cast<float>(row[x] + shift);
    }
  });
  CheckFinite(sums);
}

// Streams every row of the width x height solution `rows` (random access, three planes of `width`
// floats) into `writer`, each channel moved so that its mean over the first columns x rows is
// average[c]. The sums run in row order per channel, on the solver threads.
void WriteAtMean(StreamingGrid& rows, int width, int height, int columns, int coveredRows, const double average[3],
                 StreamingGrid& writer) {
  double sums[3] = {}, shift[3] = {};
  ForEachChannel(width, [&](int channel) {
    double sum = 0;
    for (int y = 0; y < coveredRows; y++)
      sum += SumFloats(static_cast<const float*>(rows[y]) + static_cast<size_t>(channel) * width, columns);
    sums[channel] = sum;
    shift[channel] = average[channel] - sum / (static_cast<double>(columns) * coveredRows);
  });
  CheckFinite(sums);
  writer.reset(false, 1);
  for (int y = 0; y < height; y++) {
    const float* in = static_cast<const float*>(rows[y]);
    float* out = static_cast<float*>(writer[y]);
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < width; x++) {
        size_t i = static_cast<size_t>(c) * width + x;
        out[i] = static_cast<float>(in[i] + shift[c]);
      }
    writer.advance();
  }
}

// Passes the rows written to it on to `target` and sums, per channel, the first `columns` samples
// of its first `rows` rows (rows of three planes `width` floats long), in row order; with a shift
// set, each row is moved by it after it is summed, channel c by shift[c].
class ChannelSummingGrid : public StreamingGrid {
 public:
  ChannelSummingGrid(StreamingGrid* target, int width, int columns, int rows)
      : target(target), width(width), columns(columns), sumRows(rows) {}
  int rows() const override { return target->rows(); }
  int rowSize() const override { return target->rowSize(); }
  void* operator[](int row) override {
    current = row;
    return (*target)[row];
  }
  void advance() override {
    float* row = static_cast<float*>((*target)[current]);
    if (current >= 0 && current < sumRows) {
      for (int c = 0; c < 3; c++) sums[c] += SumFloats(row + static_cast<size_t>(c) * width, columns);
    }
    if (shifting)
      for (int c = 0; c < 3; c++) {
        float* plane = row + static_cast<size_t>(c) * width;
        for (int x = 0; x < width; x++) plane[x] = static_cast<float>(plane[x] + shift[c]);
      }
    target->advance();
  }
  void reset(bool read, int minWindowRows) override { target->reset(read, minWindowRows); }
  void releaseBuffers() override { target->releaseBuffers(); }
  void setServer(MultiStreamIOServer* server) override { target->setServer(server); }
  double Mean(int channel) const { return sums[channel] / (static_cast<double>(columns) * sumRows); }
  const double* Sums() const { return sums; }
  void SetShift(const double by[3]) {
    shifting = true;
    for (int c = 0; c < 3; c++) shift[c] = by[c];
  }

 private:
  StreamingGrid* target;
  int width, columns, sumRows;
  int current = -1;
  double sums[3] = {};
  bool shifting = false;
  double shift[3] = {};
};

// Streams every row of `source` (three planes of `width` floats) into `writer`, channel c moved by shift[c].
void CopyShifted(StreamingGrid& source, StreamingGrid& writer, int width, const double shift[3],
                 MultiStreamIOServer& server) {
  source.setServer(&server);
  source.reset(true, 1);
  writer.reset(false, 1);
  server.start();
  for (int row = 0; row < source.rows(); row++) {
    const float* in = static_cast<const float*>(source[row]);
    float* out = static_cast<float*>(writer[row]);
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < width; x++) {
        size_t i = static_cast<size_t>(c) * width + x;
        out[i] = static_cast<float>(in[i] + shift[c]);
      }
    writer.advance();
    source.advance();
  }
  server.join();
  source.releaseBuffers();
}

// Half-storage levels hold only values within the half range; beyond it they would turn into
// infinities, so the solve stops before its output is written.
template <class Level>
void CheckHalfRange(const Level* finest) {
  for (const Level* level = finest; level; level = level->coarser) {
    float largest = level->LargestStoredMagnitude();
    if (largest != largest) return;  // a NaN: the finished solution is refused as not finite
    if (largest > HALF_MAX)
      FatalError("Out-of-core values reach %g, beyond the range of half storage (%g): run with --fullOOC\n", largest,
                 static_cast<double>(HALF_MAX));
  }
}

template <class Node>
void PrintDivergence(const Node& node) {
  printf("\tInput Divergence: %g %g -> %g\n", sqrt(node.xNorm2), sqrt(node.yNorm2), sqrt(node.divergenceNorm2));
}

// How a V-cycle's passes are reported: "<name> Restriction:<gap><seconds>" and
// "<name> Prolongation:    <seconds>", and whether they show their progress.
struct CycleReport {
  const char* name;
  const char* restrictionGap;
  bool showProgress;
};

// One V-cycle over a chain: the restriction pass, fed by `source` (the divergence node) or by the
// rhsInput of `restrictionEnds`; coarseSolve(), which fills the coarse solution; the prolongation
// pass to the output of `prolongationEnds`. With a server both passes run its I/O thread.
template <class Level, class Source, class CoarseSolve>
void RunVCycle(LevelChain<Level>& chain, Source* source, PassEnds<float> restrictionEnds,
               const PassEnds<float>& prolongationEnds, const SolveParams& params, const CycleReport& report,
               MultiStreamIOServer* server, CoarseSolve&& coarseSolve) {
  Level* finest = chain.finest();
  Level* coarsest = chain.coarsest();
  const bool verbose = params.verbosity >= 2;

  chain.SetUpPass(true);
  restrictionEnds.upstream = source;
  finest->AttachPass(restrictionEnds);
  double start = GetTime();
  if (source)
    source->Init(finest->Width(), finest->Height());
  else
    finest->SetUp();
  finest->InitRestriction(params.iterations);
  if (server) server->start();
  ProgressDisplay restrictionProgress("Restriction", finest->Height(), report.showProgress && params.progress);
  BeginMappingLevelMemory();
  if (source)
    for (int row = 1; source->StepRestriction(); row++) restrictionProgress.Update(row);
  finest->FinishRestriction();
  if (server) server->join();
  restrictionProgress.Finish();
  if (verbose) {
    printf("%s Restriction:%s%f\n", report.name, report.restrictionGap, GetTime() - start);
    if (source) PrintDivergence(*source);
    chain.PrintErrors(true);
  }
  Level::EndPass(finest);

  coarseSolve();

  chain.SetUpPass(params.verbosity != 0);
  start = GetTime();
  finest->AttachPass(prolongationEnds);
  coarsest->InitProlongation(params.iterations);
  if (server) server->start();
  ProgressDisplay prolongationProgress("Prolongation", finest->Height(), report.showProgress && params.progress);
  while (coarsest->StepProlongation()) prolongationProgress.Update(finest->RowClock());
  Level::DrainProlongation(coarsest->finer);
  if (server) server->join();
  prolongationProgress.Finish();
  if (verbose) {
    printf("%s Prolongation:    %f\n", report.name, GetTime() - start);
    chain.PrintErrors(false);
  }
  Level::EndPass(coarsest);
}

void CheckSolve(const SolveParams& params, const SolveGeometry& geometry) {
  CheckSolveArguments(params.iterations, geometry.imageWidth, geometry.imageHeight);
  if (params.threads > 0) SetSolverThreads(params.threads);
}

template <class Sample, class Storage>
void SolveOutOfCoreStored(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xSource,
                          StreamingGrid* ySource, StreamingGrid* writer) {
  using Level = MultiGridStreamingSolver<float, 1, 2, 3, Storage>;
  const int Sw = geometry.solveWidth, Sh = geometry.solveHeight;
  MultiStreamIOServer& server = multiStreamIOServer;
  server.join();
  LevelChain<Level> chain(CountLevels(Sw, Sh, params.inCoreRes, geometry.wrapX));
  Level::BuildChain(chain.finest(), Sw, Sh, true, geometry.wrapX);
  CoarseBuffers coarse(chain.coarsest()->Width(), chain.coarsest()->Height());

  // The gradients are read once; the coarsest level's right-hand side and relaxed solution land in
  // the coarse buffers, the solution as the initial guess of the nested solve.
  xSource->setServer(&server);
  ySource->setServer(&server);
  PassEnds<float> restrictionEnds;
  restrictionEnds.rhsSink = coarse.rhsGrid;
  restrictionEnds.output = coarse.solutionGrid;
  MeanPrediction<Level> prediction(chain.finest(), geometry);
  double predicted[3] = {};
  // The relaxations of the prolongation pass move the mean a little. Exactly: the finished rows
  // are kept in a scratch file while their means are summed, and shifted on their way to the
  // writer. With params.predictedMean they go to the writer as they finish, shifted by the
  // prediction, and their means are summed only to report its error.
  std::unique_ptr<MultiStreamIOClient> finished;
  if (!params.predictedMean)
    finished = std::make_unique<MultiStreamIOClient>(Sw * 3 * static_cast<int>(sizeof(float)), Sh);
  ChannelSummingGrid summing(finished ? finished.get() : writer, Sw, geometry.CoveredColumns(Sw),
                             geometry.CoveredRows(Sh));
  PassEnds<float> prolongationEnds;
  prolongationEnds.initialSolution = coarse.solutionGrid;
  prolongationEnds.rhsInput = coarse.rhsGrid;
  prolongationEnds.output = &summing;

  StreamingDivergence<float, 1, 2, 3, Sample> divergence;
  divergence.gradientRows = 5;
  divergence.periodicColumns = geometry.wrapX;
  divergence.xSource = xSource;
  divergence.ySource = ySource;
  divergence.downstream = chain.finest();
  RunVCycle(chain, &divergence, restrictionEnds, prolongationEnds, params, {"Out-Of-Core", "    ", true}, &server,
            [&] {
              CheckHalfRange(chain.finest());
              SolveCoarseInCore(params, geometry, coarse.rhs, coarse.solution, coarse.width, coarse.height);
              prediction.Predict(coarse.solution, coarse.width, coarse.height, predicted);
              CheckFinite(predicted);
              if (params.predictedMean) {
                double shift[3];
                for (int c = 0; c < 3; c++) shift[c] = params.average[c] - predicted[c];
                summing.SetShift(shift);
              }
              // Every stream of a pass is attached to the server for that pass only.
              if (finished) finished->setServer(&server);
            });

  CheckFinite(summing.Sums());
  if (params.verbosity >= 2)
    printf("\tMean prediction error: %g %g %g\n", predicted[0] - summing.Mean(0), predicted[1] - summing.Mean(1),
           predicted[2] - summing.Mean(2));
  if (!finished) return;
  double shift[3];
  for (int c = 0; c < 3; c++) shift[c] = params.average[c] - summing.Mean(c);
  finished->discardAsRead();
  CopyShifted(*finished, *writer, Sw, shift, server);
}

}  // namespace

void CheckFinite(const double sums[3]) {
  for (int c = 0; c < 3; c++)
    if (!std::isfinite(sums[c]))
      FatalError("The solution is not finite: --inX or --inY holds values that are infinite, NaN or too large\n");
}

template <class Sample>
void SolveInCore(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xGrid,
                 StreamingGrid* yGrid, StreamingGrid* writer) {
  CheckSolve(params, geometry);
  const int Sw = geometry.solveWidth, Sh = geometry.solveHeight;
  MultiStreamIOServer& server = multiStreamIOServer;
  server.join();
  LevelChain<InCoreLevel> chain(CountLevels(Sw, Sh, params.minMGRes, geometry.wrapX));
  InCoreLevel::BuildChain(chain.finest(), Sw, Sh, false, geometry.wrapX);
  CoarseBuffers coarse(chain.coarsest()->Width(), chain.coarsest()->Height());
  // The prolongation pass reads stored row r of the finest level (its FrontRow() + 2) 3 iterations
  // + 2 clock steps before it finishes row r, and never again: the finished rows go over the
  // stored ones.
  StreamingGrid& finished = chain.finest()->SolutionStore();

  xGrid->setServer(&server);
  yGrid->setServer(&server);
  PassEnds<float> restrictionEnds, prolongationEnds;
  restrictionEnds.rhsSink = coarse.rhsGrid;
  prolongationEnds.initialSolution = coarse.solutionGrid;
  prolongationEnds.output = &finished;
  StreamingDivergence<float, 1, 2, 3, Sample> divergence;
  divergence.gradientRows = 5;
  divergence.periodicColumns = geometry.wrapX;
  divergence.xSource = xGrid;
  divergence.ySource = yGrid;
  divergence.downstream = chain.finest();
  RunVCycle(chain, &divergence, restrictionEnds, prolongationEnds, params, {"In-Core", "    ", true}, &server,
            [&] { SolveCoarsestLevel(coarse, *chain.coarsest(), params.verbosity); });
  xGrid->releaseBuffers();
  yGrid->releaseBuffers();

  WriteAtMean(finished, Sw, Sh, geometry.CoveredColumns(Sw), geometry.CoveredRows(Sh), params.average, *writer);
}

template <class Sample>
void SolveInCore(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xGrid,
                 StreamingGrid* yGrid, float* solution) {
  MemoryBackedGrid solutionGrid(solution, geometry.solveWidth * 3 * static_cast<int>(sizeof(float)),
                                geometry.solveHeight);
  SolveInCore<Sample>(params, geometry, xGrid, yGrid, &solutionGrid);
}

template <class Sample>
void SolveOutOfCore(const SolveParams& params, const SolveGeometry& geometry, StreamingGrid* xSource,
                    StreamingGrid* ySource, StreamingGrid* writer) {
  CheckSolve(params, geometry);
  if (params.fullOOC)
    SolveOutOfCoreStored<Sample, float>(params, geometry, xSource, ySource, writer);
  else
    SolveOutOfCoreStored<Sample, half>(params, geometry, xSource, ySource, writer);
}

void SolveCoarseInCore(const SolveParams& params, const SolveGeometry& geometry, float* rhs, float* solution,
                       int wc, int hc) {
  CheckSolveArguments(params.iterations, geometry.imageWidth, geometry.imageHeight);
  LevelChain<InCoreLevel> chain(CountLevels(wc, hc, params.minMGRes, geometry.wrapX));
  InCoreLevel::BuildChain(chain.finest(), wc, hc, false, geometry.wrapX);
  CoarseBuffers inner(chain.coarsest()->Width(), chain.coarsest()->Height());

  // The finest level reads its right-hand side and initial guess from the caller's buffers, and
  // its finished rows go back into `solution`.
  const int rowBytes = wc * 3 * static_cast<int>(sizeof(float));
  MemoryBackedGrid rhsGrid(rhs, rowBytes, hc), initialGrid(solution, rowBytes, hc), outputGrid(solution, rowBytes, hc);
  PassEnds<float> restrictionEnds, prolongationEnds;
  restrictionEnds.rhsInput = &rhsGrid;
  restrictionEnds.initialSolution = &initialGrid;
  restrictionEnds.rhsSink = inner.rhsGrid;
  prolongationEnds.initialSolution = inner.solutionGrid;
  prolongationEnds.output = &outputGrid;
  RunVCycle(chain, static_cast<StreamingDivergence<float, 1, 2, 3, float>*>(nullptr), restrictionEnds,
            prolongationEnds, params, {"In-Core", " ", false}, nullptr,
            [&] { SolveCoarsestLevel(inner, *chain.coarsest(), params.verbosity); });

  // Only the part of the coarse grid that covers the image counts towards its mean.
  SetMeanColour(solution, wc, hc, geometry.CoveredColumns(wc), geometry.CoveredRows(hc), params.average);
}

#define INSTANTIATE_SOLVES(Sample)                                                                       \
  template void SolveInCore<Sample>(const SolveParams&, const SolveGeometry&, StreamingGrid*, StreamingGrid*, \
                                    StreamingGrid*);                                                       \
  template void SolveInCore<Sample>(const SolveParams&, const SolveGeometry&, StreamingGrid*, StreamingGrid*, \
                                    float*);                                                               \
  template void SolveOutOfCore<Sample>(const SolveParams&, const SolveGeometry&, StreamingGrid*, StreamingGrid*, \
                                       StreamingGrid*);

FOR_EACH_SAMPLE_TYPE(INSTANTIATE_SOLVES)
