// The level solver: pipelined Gauss-Seidel sweeps over the rows of one level as they stream past.
#include "multigrid/streaming_solver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "multigrid/channel_team.h"
#include "support/fatal_error.h"

namespace {

// A true modulo: row -1 of a window of R rows lives in slot R - 1.
inline int SlotOf(int row, int rows) {
  int slot = row % rows;
  return slot < 0 ? slot + rows : slot;
}

}  // namespace

template <class Real, int Type, int Degree, int Channels>
StreamingSolver<Real, Type, Degree, Channels>::StreamingSolver() {
  static_assert(std::is_same<Real, float>::value && Channels == 3, "the level solver works on three float channels");
  fullStencil = new RelaxationStencil();
  relaxStencil = new RelaxationStencil();
  residualStencil = new ResidualStencil();
  memset(static_cast<void*>(fullStencil), 0, sizeof(RelaxationStencil));
  memset(static_cast<void*>(relaxStencil), 0, sizeof(RelaxationStencil));
  memset(static_cast<void*>(residualStencil), 0, sizeof(ResidualStencil));
  computeResidual = true;
}

template <class Real, int Type, int Degree, int Channels>
StreamingSolver<Real, Type, Degree, Channels>::~StreamingSolver() {
  FreeWindows();
  delete fullStencil;
  delete relaxStencil;
  delete residualStencil;
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::SetStencil(const double stencil[5][5][5][5], int levelWidth,
                                                                int levelHeight, bool periodicRows) {
  NormalizedStencil normalized;
  NormalizeLevelStencil(stencil, levelWidth, levelHeight, normalized, periodicRows);
  periodicColumns = periodicRows;
  width = normalized.width;
  height = normalized.height;
  vectorWidth = normalized.vectorWidth;
  scale = normalized.scale;
  PackRelaxationStencil(normalized, true, *fullStencil);
  PackRelaxationStencil(normalized, false, *relaxStencil);
  PackResidualStencil(normalized, *residualStencil);
}

template <class Real, int Type, int Degree, int Channels>
Real* StreamingSolver<Real, Type, Degree, Channels>::Slot(Real* window, int rows, int row, int channel) const {
  return window + (static_cast<size_t>(3) * SlotOf(row, rows) + channel) * 4 * vectorWidth;
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::FreeWindows() {
  FreeAlignedFloats(solutionWindow);
  FreeAlignedFloats(rhsWindow);
  FreeAlignedFloats(residualWindow);
  solutionWindow = rhsWindow = residualWindow = nullptr;
  delete[] scratch;
  scratch = nullptr;
  scratchSets = 0;
  for (auto& rows : residualExact)
    for (double*& row : rows) {
      free(row);
      row = nullptr;
    }
}

namespace {

// The rows below the clock that a step still reads: the solution rows of residual row n - 1 (or
// solution row n alone), the right-hand-side row of residual row n - 1 (or none below n). Each
// window holds one more row below, the one a step clears for reuse while the others are read.
inline int SolutionRowsBelow(bool residual) { return residual ? 3 : 2; }
inline int RhsRowsBelow(bool residual) { return residual ? 1 : 0; }

}  // namespace

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::InitWindows(int sweeps, int extraRows, int residualWindowRows) {
  iterations = sweeps;
  rowClock = FirstClock(sweeps);
  clearSolutionAhead = clearRhsAhead = true;
  rhsFilledByOwner = solutionFilledByOwner = false;
  // Solution rows n .. FrontRow() + 2 and right-hand-side rows n .. FrontRow(), and those below.
  const int reach = kSweepLag * sweeps;
  solutionRows = std::max(extraRows, reach + 3) + SolutionRowsBelow(computeResidual) + 1;
  rhsRows = reach + 1 + RhsRowsBelow(computeResidual) + 1;
  residualRows = residualWindowRows;
  if (solutionRows > height) {
    solutionRows = height;
    clearSolutionAhead = false;
  }
  if (rhsRows > height) {
    rhsRows = height;
    clearRhsAhead = false;
  }
  FreeWindows();
  size_t rowFloats = static_cast<size_t>(3) * 4 * vectorWidth;
  if (computeResidual) residualWindow = AllocateAlignedFloats(rowFloats * std::max(residualRows, 1));
  solutionWindow = AllocateAlignedFloats(rowFloats * std::max(solutionRows, 1));
  rhsWindow = AllocateAlignedFloats(rowFloats * std::max(rhsRows, 1));
  // One set per thread that may run a stage, allocated here: helper threads allocate nothing, so
  // that the C library gives them no arenas of their own.
  scratchSets = SolverThreads();
  scratch = new RelaxationScratch[scratchSets];
  for (int set = 0; set < scratchSets; set++) scratch[set].Allocate(4 * vectorWidth);
  SizeFixedValues();
  if (computeResidual)
    for (auto& rows : residualExact)
      for (double*& row : rows) {
        row = static_cast<double*>(aligned_alloc(64, (sizeof(double) * 4 * vectorWidth + 63) / 64 * 64 + 64));
        if (!row) FatalError("Failed to allocate\n");
      }
  for (RowCarries& carries : residualCarries) carries.Reset(width);
  for (int c = 0; c < 3; c++) {
    blockRhsSquares[c].assign(static_cast<size_t>(RoundingBlocks(width)), 0.0);
    blockResidualSquares[c].assign(static_cast<size_t>(RoundingBlocks(width)), 0.0);
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::GatherRows(int row, int channel, Real* rows[5]) {
  for (int k = 0; k < 5; k++) {
    int r = row - 2 + k;
    rows[k] = (r >= 0 && r < height) ? SolutionRow(r, channel) : nullptr;
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RunStage(int stage, int channel, int worker) {
  if (worker < 0 || worker >= scratchSets) FatalError("Badness: solver thread %d has no scratch rows\n", worker);
  RelaxationScratch& rowScratch = scratch[worker];
  Real* rows[5];
  if (stage < iterations) {
    // Sweep stage + 1 relaxes its row reading rows two either side: the leading sweep's rows above
    // still hold the previous pass's values (or the initial guess), the next sweep's rows below
    // already hold this sweep's.
    const int row = SweepRow(stage);
    if (row < 0 || row >= height) return;
    GatherRows(row, channel, rows);
    if (fixedLeft || fixedRight)
      RelaxHoldingFixed(row, channel, rows, rowScratch, worker);
    else
      ::RelaxRow(*relaxStencil, BoundaryCase(row, height), rows, RhsRow(row, channel), width, rowScratch,
                 periodicColumns);
    return;
  }
  if (stage < iterations + 2) {
    // One half of residual row n - 1, split at a rounding-block edge.
    const int row = rowClock - 1;
    if (!computeResidual || row < 0 || row >= height) return;
    const int middle = std::min(RoundingBlocks(width) / 2 * kRoundingBlockColumns, width);
    const bool first = stage == iterations;
    ResidualBlocks(row, channel, worker, first ? 0 : middle, first ? middle : width);
    return;
  }
  const int row = rowClock - 2;
  if (computeResidual && row >= 0 && row < height)
    RoundBlocksWithCarry(residualExact[row & 1][channel], ResidualRow(row, channel), 0, width,
                         residualCarries[channel]);
  if (!deferClearing) ClearAhead(channel);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::ResidualBlocks(int row, int channel, int worker, int from, int to) {
  Real* rows[5];
  GatherRows(row, channel, rows);
  double rhsSquares = 0;
  ResidualColumns(*residualStencil, BoundaryCase(row, height), rows, RhsRow(row, channel),
                  residualExact[row & 1][channel], width, scratch[worker], from, to, rhsSquares, periodicColumns,
                  blockResidualSquares[channel].data(), blockRhsSquares[channel].data());
}

template <class Real, int Type, int Degree, int Channels>
bool StreamingSolver<Real, Type, Degree, Channels>::SweepsInParts(int stage) const {
  const int row = SweepRow(stage);
  return row >= 0 && row < height && BoundaryCase(row, height) == 2;
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::SweepEdges(int stage, int channel, int from, int to,
                                                               Real edges[5]) {
  RelaxColumnsEdges(SolutionRow(SweepRow(stage), channel), width, from, to, edges);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RunStageColumns(int stage, int channel, int worker, int from,
                                                                    int to, const Real edges[5]) {
  if (from == 0 && to == width) return RunStage(stage, channel, worker);
  if (worker < 0 || worker >= scratchSets) FatalError("Badness: solver thread %d has no scratch rows\n", worker);
  if (fixedLeft || fixedRight || periodicColumns) FatalError("Badness: held or periodic columns relaxed in parts\n");
  if (stage < iterations) {
    const int row = SweepRow(stage);
    if (row < 0 || row >= height) return;
    Real* rows[5];
    GatherRows(row, channel, rows);
    if (SweepsInParts(stage)) {
      RelaxRowColumns(*relaxStencil, 2, rows, RhsRow(row, channel), width, scratch[worker], from, to, edges);
    } else if (from == 0) {
      ::RelaxRow(*relaxStencil, BoundaryCase(row, height), rows, RhsRow(row, channel), width, scratch[worker]);
    }
    return;
  }
  if (stage == iterations) {
    const int row = rowClock - 1;
    if (computeResidual && row >= 0 && row < height) ResidualBlocks(row, channel, worker, from, to);
    return;
  }
  if (stage == iterations + 1) return;
  const int row = rowClock - 2;
  if (computeResidual && row >= 0 && row < height)
    RoundBlocksWithCarry(residualExact[row & 1][channel], ResidualRow(row, channel), from, to,
                         residualCarries[channel]);
  if (!deferClearing) ClearAhead(channel, from, to);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::ClearRowsAhead() {
  for (int channel = 0; channel < 3; channel++) ClearAhead(channel);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::SetFixedColumns(int left, int right) {
  fixedLeft = std::max(std::min(left, width), 0);
  fixedRight = std::max(std::min(right, width - fixedLeft), 0);
  SizeFixedValues();
}

// One set of held values per solver thread, as the sweep stages of a channel run at once.
template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::SizeFixedValues() {
  fixedValues.assign(static_cast<size_t>(fixedLeft + fixedRight) * std::max(scratchSets, 1), Real(0));
}

// The row is relaxed whole, as the kernel works on whole rows; the held columns get their values back.
template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RelaxHoldingFixed(int row, int channel, Real* const rows[5],
                                                                       RelaxationScratch& rowScratch, int worker) {
  Real* values = rows[2];
  Real* saved = fixedValues.data() + static_cast<size_t>(fixedLeft + fixedRight) * worker;
  std::copy(values, values + fixedLeft, saved);
  std::copy(values + width - fixedRight, values + width, saved + fixedLeft);
  ::RelaxRow(*relaxStencil, BoundaryCase(row, height), rows, RhsRow(row, channel), width, rowScratch, periodicColumns);
  std::copy(saved, saved + fixedLeft, values);
  std::copy(saved + fixedLeft, saved + fixedLeft + fixedRight, values + width - fixedRight);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::AddNorms() {
  auto addUp = [](std::vector<double>& blocks) {
    double sum = 0;
    for (double& block : blocks) {
      sum += block;
      block = 0;
    }
    return sum;
  };
  for (int channel = 0; channel < 3; channel++) {
    rhsNorm2 += addUp(blockRhsSquares[channel]);
    residualNorm2 += addUp(blockResidualSquares[channel]);
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RelaxStep() {
  ForEachTask(3 * Stages(), width >= kMinParallelColumns, [&](int task, int worker) {
    // The residual halves, the longest stages, are handed out first.
    const int stage = (task / 3 + iterations) % Stages();
    RunStage(stage, task % 3, worker);
  });
  AddNorms();
}

// The rows cleared are those of the slots below every row the step reads, which the coming steps
// take over: solution row FrontRow() + 3 (or, in longer prolongation windows, the row the coarser
// level prolongs into next) and right-hand-side row FrontRow() + 1.
// Columns [from, to) of them (to -1: the row's end), a part that ends the row clearing its padding too.
template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::ClearAhead(int channel, int from, int to) {
  const int end = to < 0 || to >= width ? 4 * vectorWidth : to;
  const size_t bytes = sizeof(Real) * static_cast<size_t>(end - from);
  if (clearSolutionAhead && !solutionFilledByOwner) {
    int row = rowClock + solutionRows - SolutionRowsBelow(computeResidual) - 1;
    if (row >= 0 && row < height) memset(SolutionRow(row, channel) + from, 0, bytes);
  }
  if (clearRhsAhead && !rhsFilledByOwner) {
    int row = rowClock + rhsRows - RhsRowsBelow(computeResidual) - 1;
    if (row >= 0 && row < height) memset(RhsRow(row, channel) + from, 0, bytes);
  }
}

template <class Real, int Type, int Degree, int Channels>
bool StreamingSolver<Real, Type, Degree, Channels>::Advance() {
  int old = rowClock++;
  return computeResidual ? old < height + 1 : old + 1 < height;
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::ResetWindows() {
  FreeWindows();
  computeResidual = false;
  solutionRows = rhsRows = residualRows = 0;
  iterations = rowClock = 0;
  clearSolutionAhead = clearRhsAhead = true;
}

template class StreamingSolver<float, 1, 2, 3>;
