// The hook through which a level's rows get the columns that neighbouring processes own.
#pragma once

#include "multigrid/streaming_solver.h"

// A level whose rows are a band of a wider grid, with halo columns on either side, calls
// Exchange in every step of its row clock, after the step's sweeps and before its residual row:
// every row of its solution and right-hand-side windows then gets, in its halo columns, the
// values of the process that owns them. Every process of the solve runs the same steps in the
// same order.
class LevelHaloExchange {
 public:
  virtual ~LevelHaloExchange() = default;
  virtual void Exchange(StreamingSolver<float, 1, 2, 3>& level) = 0;
};
