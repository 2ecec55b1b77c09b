// The run of relumine: gradient sources, the solve, the output image and the statistics.
#include "relumine/solve_run.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "grid/io_counters.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "image/image_factory.h"
#include "image/sample_types.h"
#include "multigrid/solve_drivers.h"
#include "relumine/gradient_shape.h"
#include "relumine/resource_check.h"
#include "relumine/solver_option_params.h"
#include "support/timing.h"
#include "support/verbosity.h"

namespace {

// The solver's parameters from the options and the plan.
SolveParams MakeSolveParams(const RelumineOptions& options, const SolvePlan& plan) {
  SolveParams params = SolverOptionParams(options);
  for (int c = 0; c < 3; c++) params.average[c] = plan.average[c];
  return params;
}

// Reads a whole gradient file into an in-memory grid; false after "Failed to open: %s\n".
bool LoadGradient(const GradientShape& shape, std::unique_ptr<MemoryBackedGrid>& grid) {
  FILE* file = fopen(shape.path, "rb");
  if (!file) {
    fprintf(stderr, "Failed to open: %s\n", shape.path);
    return false;
  }
  grid = std::make_unique<MemoryBackedGrid>(shape.rowSize(), shape.rows);
  size_t bytes = static_cast<size_t>(shape.bytes());
  if (bytes && fread(grid->bytes(), 1, bytes, file) != bytes) {
    fclose(file);
    fprintf(stderr, "Failed to read: %s\n", shape.path);
    return false;
  }
  fclose(file);
  return true;
}

template <class Sample>
int RunInCore(const RelumineOptions& options, const SolvePlan& plan, const GradientShape& xShape,
              const GradientShape& yShape, double& solverTime) {
  std::unique_ptr<MemoryBackedGrid> xGrid, yGrid;
  if (!LoadGradient(xShape, xGrid) || !LoadGradient(yShape, yGrid)) return 1;
  const int W = plan.imageWidth, H = plan.imageHeight, Sw = plan.solveWidth, Sh = plan.solveHeight;

  // The writer is made before the solve so that an unsupported extension costs no solve.
  std::unique_ptr<StreamingGrid> writer = OpenOutputImage(options.outputImage(), options.out.value.c_str(), W, H);
  if (!writer) return 1;

  double start = GetTime();
  std::vector<float> solution(static_cast<size_t>(Sw) * Sh * 3, 0.0f);
  SolveInCore<Sample>(MakeSolveParams(options, plan), plan.geometry(), xGrid.get(), yGrid.get(),
                      solution.data());
  solverTime = GetTime() - start;

  double sums[3] = {0, 0, 0};
  for (int y = 0; y < H; y++) {
    float* row = static_cast<float*>((*writer)[y]);
    const float* solved = solution.data() + static_cast<size_t>(y) * 3 * Sw;
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < W; x++) {
        float value = solved[static_cast<size_t>(c) * Sw + x];
        row[static_cast<size_t>(c) * W + x] = value;
        sums[c] += value;
      }
    writer->advance();
  }
  writer.reset();
  double scale = 1.0 / (static_cast<double>(H) * W);
  printf("Average: %f %f %f\n", sums[0] * scale, sums[1] * scale, sums[2] * scale);
  return 0;
}

// The writers that take the solve grid's rows and keep the image's top-left corner.
std::unique_ptr<StreamingGrid> OpenPaddedWriter(const RelumineOptions& options, const SolvePlan& plan) {
  return OpenPaddedOutputImage(options.outputImage(), options.out.value.c_str(), plan.solveWidth, plan.solveHeight,
                               plan.imageWidth, plan.imageHeight);
}

template <class Sample>
int RunOutOfCore(const RelumineOptions& options, const SolvePlan& plan, const GradientShape& xShape,
                 const GradientShape& yShape, double& solverTime) {
  std::unique_ptr<StreamingGrid> writer = OpenPaddedWriter(options, plan);
  if (!writer) return 1;
  // The lengths were checked: a file that turns out shorter while it is read has changed.
  std::unique_ptr<MultiStreamIOClient> xSource(MultiStreamIOClient::OpenInput(xShape.path, xShape.rowSize(), xShape.rows));
  std::unique_ptr<MultiStreamIOClient> ySource(MultiStreamIOClient::OpenInput(yShape.path, yShape.rowSize(), yShape.rows));

  double start = GetTime();
  SolveOutOfCore<Sample>(MakeSolveParams(options, plan), plan.geometry(), xSource.get(), ySource.get(),
                         writer.get());
  writer.reset();
  solverTime = GetTime() - start;
  return 0;
}

}  // namespace

template <class Sample>
int RunSolve(const RelumineOptions& options, const SolvePlan& plan) {
  const int Wp = plan.workingWidth, Hp = plan.workingHeight;
  const GradientShape xShape = {options.inX.value.c_str(), Hp, Wp - 1, static_cast<int>(sizeof(Sample))};
  const GradientShape yShape = {options.inY.value.c_str(), Hp - 1, Wp, static_cast<int>(sizeof(Sample))};
  if (!HasExpectedLength(xShape) || !HasExpectedLength(yShape)) return 1;
  const int sampleSize = static_cast<int>(sizeof(Sample)), storageSize = options.fullOOC.set ? 4 : 2;
  if (plan.inCore ? !CheckInCoreResources(plan, sampleSize, storageSize, options.iters.value)
                  : !CheckOutOfCoreResources(plan, options.inCoreRes.value, storageSize, sampleSize,
                                             options.iters.value))
    return 1;

  // Codec libraries' warnings are shown at the solver's verbosity.
  if (options.verbose.set) verbosityLevel = 2;
  double solverTime = 0;
  int status = plan.inCore ? RunInCore<Sample>(options, plan, xShape, yShape, solverTime)
                           : RunOutOfCore<Sample>(options, plan, xShape, yShape, solverTime);
  if (status != 0) return status;

  printf("Solver Time: %5.2f seconds\n", solverTime);
  if (plan.averageGiven) {
    printf("Input Average: ");
    for (int c = 0; c < 3; c++) printf("%f ", plan.average[c]);
    printf("\n");
  }
  uint64_t workingSet = 0, peakWorkingSet = 0;
  GetMemoryUsage(workingSet, peakWorkingSet);
  printf("Peak working set: %d MB\n", static_cast<int>(peakWorkingSet >> 20));
  printf("I/O (Read/Write): %lld / %lld MB\n", static_cast<long long>(bytesRead) >> 20,
         static_cast<long long>(bytesWritten) >> 20);
  printf("Image Size: %d x %d = %lld MPixels\n", plan.imageWidth, plan.imageHeight,
         (static_cast<long long>(plan.imageWidth) * plan.imageHeight) >> 20);
  return 0;
}

#define INSTANTIATE_RUN(Sample) template int RunSolve<Sample>(const RelumineOptions&, const SolvePlan&);
FOR_EACH_SAMPLE_TYPE(INSTANTIATE_RUN)
