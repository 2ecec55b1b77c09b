// The interface of the nodes through which rows flow from the gradients down to the coarsest level.
#pragma once

#include "support/fatal_error.h"

// Upstream nodes push the clock (StepRestriction drives the downstream node's StepRestriction);
// downstream nodes pull their input rows through the upstream node's GetRestrictedRow.
template <class Real>
class MultiGridRestrictionNode {
 public:
  virtual ~MultiGridRestrictionNode() = default;
  // Prepares for a solve and passes the call on to the next-coarser node.
  virtual void SetUp() = 0;
  // Prepares the restriction pass, recursively down the chain.
  virtual void InitRestriction(int iterations) = 0;
  // Writes right-hand-side row `row` of the downstream grid (width x height) into `destination`:
  // three channel planes, each `width` values, one after another.
  virtual void GetRestrictedRow(Real* destination, int row, int width, int height) = 0;
  // Runs this node's steps to the end, then finishes the downstream node.
  virtual void FinishRestriction() = 0;
  // One step of this node's row clock; false once no more steps remain.
  virtual bool StepRestriction() = 0;
  // GetRestrictedRow one channel at a time, for a downstream node that shares its channels out
  // over threads: channel c of the row into `destination` (width values), the channels possibly
  // at the same time, then EndRestrictedRow once on the calling thread, which completes the row's
  // bookkeeping in channel order.
  virtual void GetRestrictedChannel(Real* destination, int row, int channel, int width, int height) = 0;
  virtual void EndRestrictedRow() = 0;
  // GetRestrictedChannel over columns [from, to) of the channel alone (cut at rounding-block
  // edges), for a downstream node that also splits a channel's rows into column parts: `row`'s
  // parts possibly at the same time, each on the solver thread `worker` (below the count given to
  // ReserveColumnParts first, on the calling thread), then EndRestrictedRow once. The row's values
  // and sums are those of GetRestrictedChannel.
  // A node that cannot split its rows: the downstream node asks it for whole channels only.
  virtual bool SplitsColumns() const { return false; }
  virtual void ReserveColumnParts(int /*workers*/) {}
  virtual void GetRestrictedColumns(Real* /*destination*/, int /*row*/, int /*channel*/, int /*from*/, int /*to*/,
                                    int /*worker*/) {
    FatalError("Badness: this node forms whole rows only\n");
  }
  // Work of this node's own step that may run at the same time as the downstream node's step:
  // the downstream node runs RunCompanionTask(t) for t below CompanionTasks() among the tasks of
  // its step, possibly on other threads.
  virtual int CompanionTasks() const { return 0; }
  virtual void RunCompanionTask(int /*task*/) {}
};
