// The two solve entry points (in-core, out-of-core) and the nested in-core solve of a coarse problem.
#include "multigrid/solve_drivers.h"

#include <Imath/half.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fem/tensor_product_solver.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "multigrid/channel_team.h"
#include "multigrid/multigrid_streaming_solver.h"
#include "multigrid/streaming_divergence.h"
#include "support/fatal_error.h"
#include "support/timing.h"
#include "support/verbosity.h"

int CountLevels(int width, int height, int minResolution) {
  const long long minimum = static_cast<long long>(minResolution) * minResolution;
  int count = 1;
  for (int w = width, h = height, coarseWidth = 0, coarseHeight = 0; CoarserLevelSize(w, h, coarseWidth, coarseHeight);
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
      levels[k].upstream = levels[k].finer;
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
      levels[k].rhsNorm2 = levels[k].residualNorm2 = 0;
      levels[k].computeResidual = computeResidual;
    }
  }

  void PrintErrors(bool finestFirst) const {
    for (int i = 0; i < count; i++) {
      const Level& level = levels[finestFirst ? count - 1 - i : i];
      printf("\tError[%d x %d] %g -> %g\n", level.width, level.height, sqrt(level.rhsNorm2),
             sqrt(level.residualNorm2));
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
void SolveCoarsestLevel(const CoarseBuffers& coarse, const Level& level) {
  const int width = coarse.width, height = coarse.height;
  double start = GetTime();
  TensorProductSolver solver(width, height, level.massX, level.stiffnessX, level.massY, level.stiffnessY);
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
    if (verbosityLevel >= 2) {
      for (double value : b) rhsSquares[channel] += value * value;
      double residual = solver.ResidualNorm(b.data(), x.data());
      residualSquares[channel] = residual * residual;
    }
  });
  if (verbosityLevel >= 2) {
    printf("Coarse Solve[%d x %d] (eigen-decomposition): %f\n", width, height, GetTime() - start);
    printf("\tResidual: %g -> %g\n", sqrt(rhsSquares[0] + rhsSquares[1] + rhsSquares[2]),
           sqrt(residualSquares[0] + residualSquares[1] + residualSquares[2]));
  }
}

// A solution that is not finite (gradients holding infinities or NaNs, or values beyond float)
// must never be written as a result.
void CheckFinite(const double sums[3]) {
  for (int c = 0; c < 3; c++)
    if (!std::isfinite(sums[c]))
      FatalError("The solution is not finite: --inX or --inY holds values that are infinite, NaN or too large\n");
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

// Prints "[%.1f%%]\r" whenever the shown fraction of rows changes, and "\n" at the end of a pass.
class ProgressReport {
 public:
  explicit ProgressReport(int rows) : rows(rows) {}
  void Update(int done) {
    if (!progressReport || rows <= 0) return;
    if (done > rows) done = rows;
    int tenths = static_cast<int>(1000LL * (done > 0 ? done : 0) / rows);
    if (tenths == shown) return;
    shown = tenths;
    printf("[%.1f%%]\r", tenths / 10.0);
    fflush(stdout);
  }
  void Finish() {
    if (!progressReport) return;
    Update(rows);
    printf("\n");
  }

 private:
  int rows;
  int shown = -1;
};

// Passes the rows written to it on to `target` and sums, per channel, the first `columns` samples
// of its first `rows` rows (rows of three planes `width` floats long), in row order.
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
    if (current >= 0 && current < sumRows) {
      const float* row = static_cast<const float*>((*target)[current]);
      for (int c = 0; c < 3; c++) {
        double sum = 0;
        for (int x = 0; x < columns; x++) sum += row[static_cast<size_t>(c) * width + x];
        sums[c] += sum;
      }
    }
    target->advance();
  }
  void reset(bool read, int minWindowRows) override { target->reset(read, minWindowRows); }
  void releaseBuffers() override { target->releaseBuffers(); }
  void setServer(MultiStreamIOServer* server) override { target->setServer(server); }
  double Mean(int channel) const { return sums[channel] / (static_cast<double>(columns) * sumRows); }
  const double* Sums() const { return sums; }

 private:
  StreamingGrid* target;
  int width, columns, sumRows;
  int current = -1;
  double sums[3] = {};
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

}  // namespace

template <class Sample>
void SolveInCore(int minMGRes, StreamingGrid* xGrid, StreamingGrid* yGrid, float* solution, int Sw, int Sh,
                 int iterations, const double average[3], int W, int H, int fullWidth, int fullHeight) {
  CheckSolveArguments(iterations, W, H);
  LevelChain<InCoreLevel> chain(CountLevels(Sw, Sh, minMGRes));
  InCoreLevel* finest = chain.finest();
  InCoreLevel* coarsest = chain.coarsest();
  InCoreLevel::BuildChain(finest, Sw, Sh, false);
  CoarseBuffers coarse(coarsest->width, coarsest->height);

  // Restriction: the divergence of the gradients feeds the finest level.
  chain.SetUpPass(true);
  coarsest->rhsSink = coarse.rhsGrid;
  double start = GetTime();
  StreamingDivergence<float, 1, 2, 3, Sample> divergence;
  divergence.gradientRows = 5;
  divergence.xSource = xGrid;
  divergence.ySource = yGrid;
  divergence.downstream = finest;
  finest->upstream = &divergence;
  divergence.Init(Sw, Sh);
  finest->InitRestriction(iterations);
  ProgressReport restrictionProgress(Sh);
  for (int row = 1; divergence.StepRestriction(); row++) restrictionProgress.Update(row);
  finest->FinishRestriction();
  restrictionProgress.Finish();
  if (verbosityLevel >= 2) {
    printf("In-Core Restriction:    %f\n", GetTime() - start);
    PrintDivergence(divergence);
    chain.PrintErrors(true);
  }
  InCoreLevel::EndPass(finest);

  SolveCoarsestLevel(coarse, *coarsest);

  // Prolongation: the coarse solution rises through the levels into `solution`.
  chain.SetUpPass(verbosityLevel != 0);
  coarsest->initialSolution = coarse.solutionGrid;
  coarsest->rhsSink = nullptr;
  MemoryBackedGrid solutionGrid(solution, fullWidth * 3 * static_cast<int>(sizeof(float)), fullHeight);
  finest->output = &solutionGrid;
  start = GetTime();
  finest->PrepareProlongation();
  coarsest->InitProlongation(iterations);
  ProgressReport prolongationProgress(Sh);
  while (coarsest->StepProlongation()) prolongationProgress.Update(finest->rowClock);
  InCoreLevel::DrainProlongation(coarsest->finer);
  prolongationProgress.Finish();
  if (verbosityLevel >= 2) {
    printf("In-Core Prolongation:    %f\n", GetTime() - start);
    chain.PrintErrors(false);
  }
  InCoreLevel::EndPass(coarsest);
  finest->output = nullptr;
  coarsest->initialSolution = nullptr;
  finest->upstream = nullptr;

  long long columns = (static_cast<long long>(Sw) * W + Sw - 1) / Sw;
  long long rows = (static_cast<long long>(Sh) * H + Sh - 1) / Sh;
  SetMeanColour(solution, Sw, Sh, static_cast<int>(columns), static_cast<int>(rows), average);
}

template <class Sample, class Storage>
void SolveOutOfCore(StreamingGrid* xSource, StreamingGrid* ySource, StreamingGrid* writer, int Sw, int Sh,
                    int iterations, int inCoreRes, int minMGRes, const double average[3], int W, int H) {
  using Level = MultiGridStreamingSolver<float, 1, 2, 3, Storage>;
  CheckSolveArguments(iterations, W, H);
  MultiStreamIOServer& server = multiStreamIOServer;
  server.join();
  LevelChain<Level> chain(CountLevels(Sw, Sh, inCoreRes));
  Level* finest = chain.finest();
  Level* coarsest = chain.coarsest();
  Level::BuildChain(finest, Sw, Sh, true);
  CoarseBuffers coarse(coarsest->width, coarsest->height);

  // Restriction: gradients are read once; the coarsest level's right-hand side and relaxed
  // solution land in the coarse buffers.
  xSource->setServer(&server);
  ySource->setServer(&server);
  chain.SetUpPass(true);
  finest->initialSolution = nullptr;
  finest->output = nullptr;
  coarsest->rhsSink = coarse.rhsGrid;
  coarsest->output = coarse.solutionGrid;
  double start = GetTime();
  auto* divergence = new StreamingDivergence<float, 1, 2, 3, Sample>();
  divergence->gradientRows = 5;
  divergence->xSource = xSource;
  divergence->ySource = ySource;
  divergence->downstream = finest;
  finest->upstream = divergence;
  divergence->Init(Sw, Sh);
  finest->InitRestriction(iterations);
  server.start();
  ProgressReport restrictionProgress(Sh);
  for (int row = 1; divergence->StepRestriction(); row++) restrictionProgress.Update(row);
  finest->FinishRestriction();
  server.join();
  restrictionProgress.Finish();
  if (verbosityLevel >= 2) {
    printf("Out-Of-Core Restriction:    %f\n", GetTime() - start);
    PrintDivergence(*divergence);
    chain.PrintErrors(true);
  }
  Level::EndPass(finest);
  CheckHalfRange(finest);

  // The coarse solution gets the requested mean; the exact shift follows the prolongation pass.
  SolveCoarseInCore(minMGRes, coarse.rhs, coarse.solution, coarse.width, coarse.height, iterations, average, W, H,
                    Sw, Sh);

  // Prolongation: the finest level streams its rows straight into the writer.
  chain.SetUpPass(verbosityLevel != 0);
  finest->initialSolution = nullptr;
  coarsest->initialSolution = coarse.solutionGrid;
  coarsest->rhsSink = nullptr;
  coarsest->output = nullptr;
  // The relaxations of this pass move the mean a little, so the finished rows are kept in a
  // scratch file while their means are summed, and shifted on their way to the writer.
  MultiStreamIOClient finished(Sw * 3 * static_cast<int>(sizeof(float)), Sh);
  ChannelSummingGrid summing(&finished, Sw, static_cast<int>((static_cast<long long>(Sw) * W + Sw - 1) / Sw),
                             static_cast<int>((static_cast<long long>(Sh) * H + Sh - 1) / Sh));
  finished.setServer(&server);
  finest->output = &summing;
  start = GetTime();
  finest->PrepareProlongation();
  coarsest->InitProlongation(iterations);
  server.start();
  ProgressReport prolongationProgress(Sh);
  while (coarsest->StepProlongation()) prolongationProgress.Update(finest->rowClock);
  Level::DrainProlongation(coarsest->finer);
  server.join();
  prolongationProgress.Finish();
  if (verbosityLevel >= 2) {
    printf("Out-Of-Core Prolongation:    %f\n", GetTime() - start);
    chain.PrintErrors(false);
  }
  Level::EndPass(coarsest);
  finest->output = nullptr;
  CheckFinite(summing.Sums());
  double shift[3];
  for (int c = 0; c < 3; c++) shift[c] = average[c] - summing.Mean(c);
  CopyShifted(finished, *writer, Sw, shift, server);
  coarsest->initialSolution = nullptr;
  finest->upstream = nullptr;
  delete divergence;
}

void SolveCoarseInCore(int minMGRes, float* rhs, float* solution, int wc, int hc, int iterations,
                       const double average[3], int W, int H, int Sw, int Sh) {
  CheckSolveArguments(iterations, W, H);
  LevelChain<InCoreLevel> chain(CountLevels(wc, hc, minMGRes));
  InCoreLevel* finest = chain.finest();
  InCoreLevel* coarsest = chain.coarsest();
  chain.SetUpPass(true);
  InCoreLevel::BuildChain(finest, wc, hc, false);
  CoarseBuffers inner(coarsest->width, coarsest->height);

  // Restriction: the level reads its right-hand side and initial guess from the caller's buffers.
  int rowBytes = wc * 3 * static_cast<int>(sizeof(float));
  auto* rhsGrid = new MemoryBackedGrid(rhs, rowBytes, hc);
  auto* initialGrid = new MemoryBackedGrid(solution, rowBytes, hc);
  finest->upstream = nullptr;
  finest->rhsInput = rhsGrid;
  finest->initialSolution = initialGrid;
  coarsest->rhsSink = inner.rhsGrid;
  double start = GetTime();
  finest->SetUp();
  finest->InitRestriction(iterations);
  finest->FinishRestriction();
  delete rhsGrid;
  delete initialGrid;
  finest->rhsInput = nullptr;
  finest->initialSolution = nullptr;
  if (verbosityLevel >= 2) {
    printf("In-Core Restriction: %f\n", GetTime() - start);
    chain.PrintErrors(true);
  }
  InCoreLevel::EndPass(finest);

  SolveCoarsestLevel(inner, *coarsest);

  chain.SetUpPass(verbosityLevel != 0);
  coarsest->initialSolution = inner.solutionGrid;
  coarsest->rhsSink = nullptr;
  MemoryBackedGrid outputGrid(solution, rowBytes, hc);
  finest->output = &outputGrid;
  start = GetTime();
  finest->PrepareProlongation();
  coarsest->InitProlongation(iterations);
  while (coarsest->StepProlongation()) {
  }
  InCoreLevel::DrainProlongation(coarsest->finer);
  if (verbosityLevel >= 2) {
    printf("In-Core Prolongation:    %f\n", GetTime() - start);
    chain.PrintErrors(false);
  }
  InCoreLevel::EndPass(coarsest);
  finest->output = nullptr;
  coarsest->initialSolution = nullptr;

  // Only the part of the coarse grid that covers the image counts towards its mean.
  long long columns = (static_cast<long long>(wc) * W + Sw - 1) / Sw;
  long long rows = (static_cast<long long>(hc) * H + Sh - 1) / Sh;
  SetMeanColour(solution, wc, hc, static_cast<int>(columns), static_cast<int>(rows), average);
}

#define INSTANTIATE_SOLVES(Sample)                                                                          \
  template void SolveInCore<Sample>(int, StreamingGrid*, StreamingGrid*, float*, int, int, int, const double*, \
                                    int, int, int, int);                                                  \
  template void SolveOutOfCore<Sample, float>(StreamingGrid*, StreamingGrid*, StreamingGrid*, int, int, int,  \
                                              int, int, const double*, int, int);                         \
  template void SolveOutOfCore<Sample, half>(StreamingGrid*, StreamingGrid*, StreamingGrid*, int, int, int,   \
                                             int, int, const double*, int, int);

INSTANTIATE_SOLVES(int)
INSTANTIATE_SOLVES(short)
INSTANTIATE_SOLVES(float)
INSTANTIATE_SOLVES(double)
INSTANTIATE_SOLVES(half)
