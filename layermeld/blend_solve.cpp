// The one call of the solver a blend makes: in-core or out-of-core by the plan, gradients streamed in, rows streamed out.
#include "layermeld/blend_solve.h"

#include "multigrid/solve_drivers.h"

void SolveBlend(const SolvePlan& plan, SolveParams params, StreamingGrid* xGradients, StreamingGrid* yGradients,
                StreamingGrid* output) {
  for (double& channel : params.average) channel = 0.0;
  // The blend's own mean is an estimate (the covered mean of its layers), which the predicted
  // mean of the solve misses by far less than a grey level: the rows are written as they finish.
  params.predictedMean = true;
  const SolveGeometry geometry = plan.geometry();
  if (plan.inCore)
    SolveInCore<float>(params, geometry, xGradients, yGradients, output);
  else
    SolveOutOfCore<float>(params, geometry, xGradients, yGradients, output);
}
