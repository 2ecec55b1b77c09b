// The entry of relumine: options, checks, sample-type dispatch and the solve plan.
#include "relumine/relumine_entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fem/level_stencil.h"
#include "image/gradient_sample_type.h"
#include "multigrid/solve_drivers.h"
#include "relumine/relumine_options.h"
#include "relumine/solve_plan.h"
#include "relumine/solve_run.h"
#include "support/command_start.h"
#include "support/fatal_error.h"
#include "support/same_file.h"

namespace {

template <class Sample>
int SolveGradientFiles(const RelumineOptions& options) {
  SolvePlan plan = MakeSolvePlan(options.width.value, options.height.value, options.noPad.set,
                                 options.minMGRes.value, options.inCoreRes.value, options.iters.value,
                                 options.average.set ? options.average.values : nullptr, options.wrap.set);
  return RunSolve<Sample>(options, plan);
}

}  // namespace

int RelumineMain(int argc, char** argv) {
  RelumineOptions options;
  const cmdLineOutcome outcome = options.Parse(argc - 1, argv + 1);
  const int status =
      CommandStartStatus(outcome, "relumine", options.MissingRequired(), [&] { options.PrintUsage(argv[0]); });
  if (status >= 0) return status;
  const int checked = CheckRelumineOptions(options);
  if (checked >= 0) return checked;

  GradientSampleType sampleType = GradientPairSampleType(options.inX.value, options.inY.value);
  if (sampleType == GradientSampleType::kNone) return 1;
  return VisitGradientSample(sampleType, [&](auto tag) {
    return SolveGradientFiles<typename decltype(tag)::Type>(options);
  });
}

int CheckRelumineOptions(const RelumineOptions& options) {
  // The scratch files go to the directory TMP names; without --temp they go to the current one.
  if (!UseScratchDirectory(options.temp)) return 1;
  SetSolverThreads(options.threads.value);

  if (options.minMGRes.value < 1) {
    fprintf(stderr, "MinMGRes must be at least 1: %d\n", options.minMGRes.value);
    return 1;
  }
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
  if (options.wrap.set && options.width.value < kMinPeriodicWidth) {
    fprintf(stderr, "--wrap needs an image at least %d pixels wide: %d\n", kMinPeriodicWidth, options.width.value);
    return 1;
  }
  // Its square is formed in 64 bits, so any positive value works.
  if (options.inCoreRes.value < 1) {
    fprintf(stderr, "InCoreRes must be at least 1: %d\n", options.inCoreRes.value);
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
  if (options.iters.value > kMaxIterations) {
    fprintf(stderr, "Iterations must be at most %d: %d\n", kMaxIterations, options.iters.value);
    return 1;
  }
  if (!options.CheckOutputChoices()) return 1;

  // Writing the result over a gradient file would destroy the input it is computed from.
  for (const std::string* input : {&options.inX.value, &options.inY.value})
    if (IsSameFile(options.out.value, *input)) {
      fprintf(stderr, "The output %s is the input %s: write the result elsewhere\n", options.out.value.c_str(),
              input->c_str());
      return 1;
    }
  return -1;
}
