// The one call of the solver a blend makes: in-core or out-of-core by the plan, gradients streamed in, rows streamed out.
#pragma once

#include "grid/streaming_grid.h"
#include "multigrid/solve_params.h"
#include "relumine/solve_plan.h"

// Integrates the gradients of `xGradients` and `yGradients` (float pixels of three samples, as
// gradient files of a plan without padding would hold them) to mean 0 over the canvas, whatever
// params.average says (out-of-core: to the mean predicted before the last pass, which the result
// misses by what that pass's relaxations move it), and sends every one of the plan's solveHeight
// rows, solveWidth pixels wide, to `output`. The blend adds its mean as it writes, once the
// gradients have given it.
void SolveBlend(const SolvePlan& plan, SolveParams params, StreamingGrid* xGradients, StreamingGrid* yGradients,
                StreamingGrid* output);
