// The solver's parameters from the solver options that relumine and layermeld share by name.
#pragma once

#include "multigrid/solve_params.h"

// The iterations, resolutions, storage, reporting and threads an option table gives (members
// iters, minMGRes, inCoreRes, fullOOC, verbose, progress, threads); the mean colour stays 0.
template <class Options>
SolveParams SolverOptionParams(const Options& options) {
  SolveParams params;
  params.iterations = options.iters.value;
  params.minMGRes = options.minMGRes.value;
  params.inCoreRes = options.inCoreRes.value;
  params.fullOOC = options.fullOOC.set;
  params.verbosity = options.verbose.set ? 2 : 0;
  params.progress = options.progress.set;
  params.threads = options.threads.value;
  return params;
}
