// The run of relumine: gradient sources, the solve, the output image and the statistics.
#pragma once

#include "relumine/relumine_options.h"
#include "relumine/solve_plan.h"

// Carries out `plan` for gradient files of sample type Sample; returns the exit status.
template <class Sample>
int RunSolve(const RelumineOptions& options, const SolvePlan& plan);
