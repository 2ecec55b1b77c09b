// The entry of relumine: options, checks, sample-type dispatch and the solve plan.
#include "relumine/relumine_entry.h"

#include <cstdio>
#include <cstdlib>

#include "image/sample_types.h"
#include "relumine/relumine_options.h"
#include "relumine/solve_plan.h"
#include "relumine/solve_run.h"
#include "support/file_extension.h"

namespace {

template <class Sample>
int SolveGradientFiles(const RelumineOptions& options, int argc, char** argv) {
  cmdLineFloatArray<3> average("average");
  cmdLineReadable* table[] = {&average};
  cmdLineParse(argc - 1, argv + 1, 1, table, false);
  SolvePlan plan = MakeSolvePlan(options.width.value, options.height.value, options.noPad.set,
                                 options.minMGRes.value, options.inCoreRes.value,
                                 average.set ? average.values : nullptr);
  return RunSolve<Sample>(options, plan);
}

}  // namespace

int RelumineMain(int argc, char** argv) {
  RelumineOptions options;
  options.Parse(argc - 1, argv + 1);
  if (!options.inX.set || !options.inY.set || !options.out.set || !options.width.set || !options.height.set) {
    options.PrintUsage(argv[0]);
    return 1;
  }
  // The scratch files go to the directory TMP names; without --temp they go to the current one.
  if (options.temp.set) setenv("TMP", options.temp.value.c_str(), 1);
  else unsetenv("TMP");
  SetSolverThreads(options.threads.value);

  if (options.minMGRes.value < 2) fprintf(stderr, "Warning!!! MinMGRes should be bigger than or equal to 2\n");
  if (options.degree.value != 2) {
    fprintf(stderr, "Only degree=2 is supported\n");
    return 1;
  }
  if (options.width.value < 1 || options.height.value < 1) {
    fprintf(stderr, "Image size must be at least 1 x 1: %d x %d\n", options.width.value, options.height.value);
    return 1;
  }
  // Beyond this the padded size, the solve size and the byte length of a gradient or level row
  // would leave 32-bit integers.
  const int maxSide = 1 << 24;
  if (options.width.value > maxSide || options.height.value > maxSide) {
    fprintf(stderr, "Image size must be at most %d x %d: %d x %d\n", maxSide, maxSide, options.width.value,
            options.height.value);
    return 1;
  }
  // Its square is formed in 64 bits, so any positive value works.
  if (options.inCoreRes.value < 1) {
    fprintf(stderr, "InCoreRes must be at least 1: %d\n", options.inCoreRes.value);
    return 1;
  }
  if (options.minMGRes.value < 1) {
    fprintf(stderr, "MinMGRes must be at least 1: %d\n", options.minMGRes.value);
    return 1;
  }
  if (options.minMGRes.value > maxSide) {
    fprintf(stderr, "MinMGRes must be at most %d: %d\n", maxSide, options.minMGRes.value);
    return 1;
  }
  if (options.iters.value < 1) {
    fprintf(stderr, "Iterations must be at least 1: %d\n", options.iters.value);
    return 1;
  }

  std::string extensionX = GetFileExtension(options.inX.value);
  std::string extensionY = GetFileExtension(options.inY.value);
  if (!SameNoCase(extensionX, extensionY)) {
    fprintf(stderr, "Extensions on partials must be the same\n");
    return 1;
  }
  int status = 1;
  if (VisitSampleType(extensionX, [&](auto sample) {
        status = SolveGradientFiles<typename decltype(sample)::Type>(options, argc, argv);
      }))
    return status;
  fprintf(stderr, "Unrecognized extension: %s\n", extensionX.c_str());
  return 1;
}
