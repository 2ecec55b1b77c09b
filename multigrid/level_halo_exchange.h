// The hook through which a level's rows get the columns that neighbouring processes own.
#pragma once

#include "multigrid/streaming_solver.h"

// A level whose rows are a band of a wider grid, with halo columns on either side, exchanges them
// in two halves in every step of its row clock. Post, once the step's sweeps have relaxed their
// rows, sends the level's own columns beside the halo and starts receiving the neighbours'. The
// step then forms its residual row, rounds the one before and gives out its finished row while
// the messages travel: those read only rows at or below the clock's row + 1, which no rank's
// sweeps or input change in this step, so their halo columns are already final. Complete waits
// and puts every row of the solution and right-hand-side windows, in its halo columns, at the
// values of the process that owns them, before the step clears the window rows about to be
// reused. Every process of the solve runs the same steps in the same order, and several levels
// of one step may be posted before the first is completed.
class LevelHaloExchange {
 public:
  virtual ~LevelHaloExchange() = default;
  virtual void Post(StreamingSolver<float, 1, 2, 3>& level) = 0;
  virtual void Complete(StreamingSolver<float, 1, 2, 3>& level) = 0;
};
