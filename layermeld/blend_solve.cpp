// The one call of the solver a blend makes: in-core or out-of-core by the plan, gradients streamed in, rows streamed out.
#include "layermeld/blend_solve.h"

#include <cstring>
#include <vector>

#include "multigrid/solve_drivers.h"

void SolveBlend(const SolvePlan& plan, SolveParams params, StreamingGrid* xGradients, StreamingGrid* yGradients,
                StreamingGrid* output) {
  for (double& channel : params.average) channel = 0.0;
  const SolveGeometry geometry = plan.geometry();
  const int Sw = plan.solveWidth, Sh = plan.solveHeight;
  if (!plan.inCore) {
    SolveOutOfCore<float>(params, geometry, xGradients, yGradients, output);
    return;
  }
  std::vector<float> solution(static_cast<size_t>(Sw) * Sh * 3, 0.0f);
  SolveInCore<float>(params, geometry, xGradients, yGradients, solution.data());
  const size_t rowFloats = static_cast<size_t>(Sw) * 3;
  for (int y = 0; y < Sh; y++) {
    memcpy((*output)[y], solution.data() + rowFloats * y, rowFloats * sizeof(float));
    output->advance();
  }
}
