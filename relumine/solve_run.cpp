// The run of relumine: gradient sources, the solve, the output image and the statistics.
#include "relumine/solve_run.h"

#include <Imath/half.h>

// The solver is not linked in yet: the run ends after the plan.
template <class Sample>
int RunSolve(const RelumineOptions&, const SolvePlan&) {
  return 0;
}

template int RunSolve<int>(const RelumineOptions&, const SolvePlan&);
template int RunSolve<short>(const RelumineOptions&, const SolvePlan&);
template int RunSolve<float>(const RelumineOptions&, const SolvePlan&);
template int RunSolve<double>(const RelumineOptions&, const SolvePlan&);
template int RunSolve<half>(const RelumineOptions&, const SolvePlan&);
