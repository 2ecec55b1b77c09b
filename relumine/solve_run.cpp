// The run of relumine: gradient sources, the solve, the output image and the statistics.
#include "relumine/solve_run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "grid/background_row_writer.h"
#include "grid/io_counters.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "grid/row_sums.h"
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
  // Out-of-core, whole-number and half-precision samples are written as the last pass finishes
  // them, at the predicted mean. Its miss (at most 1.6e-4 grey levels measured up to a gigapixel)
  // is a few thousandths of an 8-bit step, a few hundredths of a 16-bit one (1/257 grey level)
  // and under a tenth of a half float's step above 2 grey levels: far below the solve's own
  // error (0.007 grey levels RMS after one V-cycle). layermeld writes its blends so too.
  // Single-precision samples keep the exact mean, through a scratch copy of the finished rows.
  params.predictedMean = !OutputKeepsSinglePrecision(options.outputImage(), options.out.value.c_str());
  return params;
}

// Takes solve rows (three planes of solveWidth floats) into one reused row, and hands the first
// `width` columns of the first rows() rows of each to `writer`, summing them per channel. Notes
// when the first row is asked for: the solve is complete then, and the image is being written.
class ImageRowsGrid : public StreamingGrid {
 public:
  ImageRowsGrid(StreamingGrid* writer, int solveWidth, int width, int height)
      : writer(writer), solveWidth(solveWidth), width(width), height(height),
        row(static_cast<size_t>(solveWidth) * 3) {}
  int rows() const override { return height; }
  int rowSize() const override { return solveWidth * 3 * static_cast<int>(sizeof(float)); }
  void* operator[](int index) override {
    if (writingStart < 0) writingStart = GetTime();
    current = index;
    return row.data();
  }
  void advance() override {
    if (current < 0 || current >= height) return;
    float* out = static_cast<float*>((*writer)[current]);
    for (int c = 0; c < 3; c++) {
      const float* plane = row.data() + static_cast<size_t>(c) * solveWidth;
      std::copy(plane, plane + width, out + static_cast<size_t>(c) * width);
      sums[c] += SumFloats(plane, width);
    }
    writer->advance();
  }
  double sums[3] = {0, 0, 0};
  double writingStart = -1;

 private:
  StreamingGrid* writer;
  int solveWidth, width, height;
  std::vector<float> row;
  int current = -1;
};

template <class Sample>
int RunInCore(const RelumineOptions& options, const SolvePlan& plan, const GradientShape& xShape,
              const GradientShape& yShape, double& solverTime) {
  const int W = plan.imageWidth, H = plan.imageHeight;
  // The writer is made before the solve so that an unsupported extension costs no solve.
  std::unique_ptr<StreamingGrid> writer = OpenOutputImage(options.outputImage(), options.out.value.c_str(), W, H);
  if (!writer) return 1;
  // The gradients are streamed row by row, as out-of-core; the lengths were checked.
  std::unique_ptr<MultiStreamIOClient> xSource(MultiStreamIOClient::OpenInput(xShape.path, xShape.rowSize(), xShape.rows));
  std::unique_ptr<MultiStreamIOClient> ySource(MultiStreamIOClient::OpenInput(yShape.path, yShape.rowSize(), yShape.rows));

  double start = GetTime();
  ImageRowsGrid image(writer.get(), plan.solveWidth, W, H);
  SolveInCore<Sample>(MakeSolveParams(options, plan), plan.geometry(), xSource.get(), ySource.get(), &image);
  // The in-core solver time ends where writing the image begins.
  solverTime = (image.writingStart >= 0 ? image.writingStart : GetTime()) - start;
  writer.reset();
  double scale = 1.0 / (static_cast<double>(H) * W);
  printf("Average: %f %f %f\n", image.sums[0] * scale, image.sums[1] * scale, image.sums[2] * scale);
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
  {
    // The image is converted and written on a thread of its own while the solve forms its rows.
    BackgroundRowWriter background(writer.get());
    SolveOutOfCore<Sample>(MakeSolveParams(options, plan), plan.geometry(), xSource.get(), ySource.get(),
                           &background);
  }
  writer.reset();
  solverTime = GetTime() - start;
  return 0;
}

}  // namespace

template <class Sample>
int RunSolve(const RelumineOptions& options, const SolvePlan& plan) {
  const int Wp = plan.workingWidth, Hp = plan.workingHeight;
  // A wrapped row has one more X difference: from its last column to its first.
  const int xPixels = plan.wrapX ? Wp : Wp - 1;
  const GradientShape xShape = {options.inX.value.c_str(), Hp, xPixels, static_cast<int>(sizeof(Sample))};
  const GradientShape yShape = {options.inY.value.c_str(), Hp - 1, Wp, static_cast<int>(sizeof(Sample))};
  if (!HasExpectedLength(xShape) || !HasExpectedLength(yShape)) return 1;
  const int sampleSize = static_cast<int>(sizeof(Sample)), storageSize = options.fullOOC.set ? 4 : 2;
  // An out-of-core run at the predicted mean gives its rows to the output as they finish.
  const bool finishedRowsFile = !MakeSolveParams(options, plan).predictedMean;
  if (plan.inCore ? !CheckInCoreResources(plan, sampleSize, storageSize, options.iters.value, finishedRowsFile)
                  : !CheckOutOfCoreResources(plan, options.inCoreRes.value, storageSize, sampleSize,
                                             options.iters.value, finishedRowsFile))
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
