// The level solver: pipelined Gauss-Seidel sweeps over the rows of one level as they stream past.
#include "multigrid/streaming_solver.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "multigrid/channel_team.h"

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
  for (RelaxationScratch& channelScratch : scratch) channelScratch.Free();
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::InitWindows(int sweeps, int startIndex, int extraRows,
                                                                 int residualWindowRows) {
  iterations = sweeps;
  rowClock = startIndex;
  clearSolutionAhead = clearRhsAhead = true;
  solutionRows = std::max(extraRows, 2 * sweeps + 2) + (computeResidual ? 3 : 2);
  rhsRows = (sweeps > 0 ? 2 * sweeps : 0) + (computeResidual ? 1 : 0);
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
  for (RelaxationScratch& channelScratch : scratch) channelScratch.Allocate(4 * vectorWidth);
  for (auto& leftovers : residualCarry)
    for (double& leftover : leftovers) leftover = 0;
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::GatherRows(int row, int channel, Real* rows[5]) {
  for (int k = 0; k < 5; k++) {
    int r = row - 2 + k;
    rows[k] = (r >= 0 && r < height) ? SolutionRow(r, channel) : nullptr;
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RelaxChannel(int channel, double& rhsSquares,
                                                                  double& residualSquares) {
  RelaxRows(channel);
  FormResidual(channel, rhsSquares, residualSquares);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RelaxRows(int channel) {
  int n = rowClock;
  int front = n + 2 * iterations;
  int back = std::min(std::max(n, 0), height);
  Real* rows[5];
  // Sweep k relaxes row n + 2 (iterations - k) + 1: the leading sweep first, each later sweep two
  // rows behind, so every row sees its lower neighbours at the current sweep and its upper ones at
  // the sweep before, as a lexicographic sweep would.
  for (int row = front - 1; row >= back; row -= 2) {
    if (row < 0 || row >= height) continue;
    GatherRows(row, channel, rows);
    if (fixedLeft || fixedRight)
      RelaxHoldingFixed(row, channel, rows);
    else
      ::RelaxRow(*relaxStencil, BoundaryCase(row, height), rows, RhsRow(row, channel), width, scratch[channel],
                 periodicColumns);
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::FormResidual(int channel, double& rhsSquares,
                                                                  double& residualSquares) {
  Real* rows[5];
  rhsSquares = residualSquares = 0;
  int last = rowClock - 1;
  if (computeResidual && last >= 0 && last < height) {
    GatherRows(last, channel, rows);
    ::ResidualRow(*residualStencil, BoundaryCase(last, height), rows, RhsRow(last, channel),
                  ResidualRow(last, channel), width, scratch[channel], residualCarry[channel], rhsSquares,
                  residualSquares, periodicColumns);
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::SetFixedColumns(int left, int right) {
  fixedLeft = std::max(std::min(left, width), 0);
  fixedRight = std::max(std::min(right, width - fixedLeft), 0);
  for (std::vector<Real>& values : fixedValues) values.assign(static_cast<size_t>(fixedLeft + fixedRight), Real(0));
}

// The row is relaxed whole, as the kernel works on whole rows; the held columns get their values back.
template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RelaxHoldingFixed(int row, int channel, Real* const rows[5]) {
  Real* values = rows[2];
  Real* saved = fixedValues[channel].data();
  std::copy(values, values + fixedLeft, saved);
  std::copy(values + width - fixedRight, values + width, saved + fixedLeft);
  ::RelaxRow(*relaxStencil, BoundaryCase(row, height), rows, RhsRow(row, channel), width, scratch[channel],
             periodicColumns);
  std::copy(saved, saved + fixedLeft, values);
  std::copy(saved + fixedLeft, saved + fixedLeft + fixedRight, values + width - fixedRight);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::AddNorms(const double rhsSquares[3],
                                                              const double residualSquares[3]) {
  for (int channel = 0; channel < 3; channel++) {
    rhsNorm2 += rhsSquares[channel];
    residualNorm2 += residualSquares[channel];
  }
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::RelaxStep() {
  double rhsSquares[3], residualSquares[3];
  ForEachChannel(width, [&](int channel) { RelaxChannel(channel, rhsSquares[channel], residualSquares[channel]); });
  AddNorms(rhsSquares, residualSquares);
}

template <class Real, int Type, int Degree, int Channels>
void StreamingSolver<Real, Type, Degree, Channels>::ClearAhead(int channel) {
  const size_t planeBytes = sizeof(Real) * 4 * vectorWidth;
  if (clearSolutionAhead) {
    int row = rowClock + solutionRows - (computeResidual ? 3 : 2);
    if (row >= 0 && row < height) memset(SolutionRow(row, channel), 0, planeBytes);
  }
  if (clearRhsAhead) {
    int row = rowClock + rhsRows - (computeResidual ? 1 : 0);
    if (row >= 0 && row < height) memset(RhsRow(row, channel), 0, planeBytes);
  }
}

template <class Real, int Type, int Degree, int Channels>
bool StreamingSolver<Real, Type, Degree, Channels>::MoveClock() {
  int old = rowClock++;
  return computeResidual ? old < height : old + 1 < height;
}

template <class Real, int Type, int Degree, int Channels>
bool StreamingSolver<Real, Type, Degree, Channels>::Advance() {
  for (int channel = 0; channel < 3; channel++) ClearAhead(channel);
  return MoveClock();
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
