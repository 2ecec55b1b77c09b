// The node that turns streamed X and Y gradient rows into right-hand-side rows of the finest level.
#include "multigrid/streaming_divergence.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fem/case_tables.h"
#include "multigrid/channel_team.h"
#include "multigrid/divergence_kernels.h"
#include "multigrid/vector_support.h"
#include "support/fatal_error.h"

namespace {

// Rows of each gradient that one right-hand-side row reaches: the stencil spans five rows.
constexpr int kStencilRows = 5;
// Zero floats kept before and after each combined scratch row, so that column taps two to the
// left and right of the row read zeros instead of needing bounds tests.
constexpr int kScratchGuard = 4;

template <class Value>
Value* AllocateZeroed(size_t count) {
  size_t bytes = ((count * sizeof(Value) + 31) / 32) * 32;
  void* memory = nullptr;
  if (posix_memalign(&memory, 32, bytes ? bytes : 32) != 0 || !memory) FatalError("Failed to allocate\n");
  memset(memory, 0, bytes);
  return static_cast<Value*>(memory);
}

}  // namespace

template <class Real, int Type, int Degree, int Channels, class Sample>
StreamingDivergence<Real, Type, Degree, Channels, Sample>::~StreamingDivergence() {
  FreeWindows();
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::FreeWindows() {
  free(xWindow);
  free(yWindow);
  xWindow = yWindow = nullptr;
  for (int c = 0; c < Channels; c++) {
    free(combinedX[c]);
    free(combinedY[c]);
    free(exactRow[c]);
    combinedX[c] = combinedY[c] = exactRow[c] = nullptr;
  }
  for (double* row : partCombinedX) free(row);
  for (double* row : partCombinedY) free(row);
  partCombinedX.clear();
  partCombinedY.clear();
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::ReserveColumnParts(int workers) {
  while (static_cast<int>(partCombinedX.size()) < workers) {
    partCombinedX.push_back(AllocateZeroed<double>(4 * static_cast<size_t>(vectorWidth) + 2 * kScratchGuard));
    partCombinedY.push_back(AllocateZeroed<double>(4 * static_cast<size_t>(vectorWidth) + 2 * kScratchGuard));
  }
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::Init(int solveWidth, int solveHeight) {
  FreeWindows();
  width = solveWidth;
  height = solveHeight;
  rowClock = 0;
  xColumns = GradientSamples(Axis{width, periodicColumns});
  yRows = std::max(height - 1, 0);
  vectorWidth = (width + 3) / 4;
  // A step reads the next row while the five it serves are still needed.
  windowRows = std::max(gradientRows, kStencilRows + 1);
  gradientParts = std::max((width + kGradientPartPixels - 1) / kGradientPartPixels, 1);
  ahead.Clear(gradientParts);

  size_t windowFloats = static_cast<size_t>(windowRows) * Channels * 4 * vectorWidth;
  xWindow = AllocateZeroed<Real>(windowFloats);
  yWindow = AllocateZeroed<Real>(windowFloats);
  for (int c = 0; c < Channels; c++) {
    combinedX[c] = AllocateZeroed<double>(4 * static_cast<size_t>(vectorWidth) + 2 * kScratchGuard);
    combinedY[c] = AllocateZeroed<double>(4 * static_cast<size_t>(vectorWidth) + 2 * kScratchGuard);
    exactRow[c] = AllocateZeroed<double>(4 * static_cast<size_t>(vectorWidth));
    carries[c].Reset(width);
    blockSquares[c].assign(static_cast<size_t>(RoundingBlocks(width)), 0.0);
  }

  const int tableColumns = tableWidth > 0 ? tableWidth : width;
  BuildDerivativeTable(Axis{tableColumns, periodicColumns}, 0, 0, false, xMass);
  BuildDerivativeTable(height, 0, 0, false, yMass);
  BuildDivergenceTable(Axis{tableColumns, periodicColumns}, xDivergence);
  BuildDivergenceTable(height - 1, yDivergence);

  if (xSource) xSource->reset(true, 0);
  if (ySource) ySource->reset(true, 0);
  if (downstream) downstream->SetUp();
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::SetUp() {}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::InitRestriction(int iterations) {
  if (downstream) downstream->InitRestriction(iterations);
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::FinishRestriction() {
  while (StepRestriction()) {
  }
  if (downstream) downstream->FinishRestriction();
}

template <class Real, int Type, int Degree, int Channels, class Sample>
Real* StreamingDivergence<Real, Type, Degree, Channels, Sample>::WindowRow(Real* window, int row, int channel) const {
  int slot = row % windowRows;
  return window + (static_cast<size_t>(slot) * Channels + channel) * 4 * vectorWidth;
}

// One part of gradient row `row` of a source into its window (parts of kGradientPartPixels pixels,
// the last one to the row's end), so that the solver threads share it; the part's squares are
// returned for the caller to add in part order, the same for every thread count. `samples` is the
// source's row, or null past the source's last row, where the part is zeroed.
template <class Real, int Type, int Degree, int Channels, class Sample>
double StreamingDivergence<Real, Type, Degree, Channels, Sample>::ReadGradientPart(const StreamingGrid* source,
                                                                                   const void* samples, int row,
                                                                                   int gridColumns, Real* window,
                                                                                   int part) const {
  Real* planes = WindowRow(window, row, 0);
  const int planeStride = 4 * vectorWidth;
  const bool last = part == gradientParts - 1;
  if (!samples) {
    // Past the end of the file: the slot still holds an older row, which must read as zero.
    const int begin = std::min(part * kGradientPartPixels, planeStride);
    const int end = last ? planeStride : std::min(begin + kGradientPartPixels, planeStride);
    for (int c = 0; c < Channels; c++) memset(planes + c * planeStride + begin, 0, sizeof(Real) * (end - begin));
    return 0;
  }
  const int pixels = source->rowSize() / static_cast<int>(Channels * sizeof(Sample));
  // Samples past the solve grid's columns cannot be placed; they still count in the norm.
  const int kept = std::min(pixels, gridColumns);
  const int begin = std::min(part * kGradientPartPixels, pixels);
  const int end = last ? pixels : std::min(begin + kGradientPartPixels, pixels);
  const int partKept = std::max(std::min(kept, end) - begin, 0);
  return DeinterleaveRow(static_cast<const Sample*>(samples) + static_cast<size_t>(Channels) * begin, end - begin,
                         partKept, planes + begin, planeStride);
}

// Looks up gradient row `row` of each source for the companion tasks (none past the last row).
template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::ReadGradientRows(int row) {
  ahead.Clear(gradientParts);
  if (row >= height) return;
  ahead.row = row;
  if (xSource && row < xSource->rows()) ahead.x = (*xSource)[row];
  if (row < yRows && ySource && row < ySource->rows()) ahead.y = (*ySource)[row];
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::RunCompanionTask(int part) {
  const int row = ahead.row;
  ahead.xSquares[part] = ReadGradientPart(xSource, ahead.x, row, xColumns, xWindow, part);
  if (row < yRows) ahead.ySquares[part] = ReadGradientPart(ySource, ahead.y, row, width, yWindow, part);
  ahead.read[part] = true;
}

// The squares added in part order and the sources moved on, once the row's parts are all read.
template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::FinishGradientRows() {
  if (ahead.row < 0) return;
  // Parts that a downstream node did not run among its tasks are read now, on this thread.
  for (int part = 0; part < gradientParts; part++)
    if (!ahead.read[part]) RunCompanionTask(part);
  for (int part = 0; part < gradientParts; part++) {
    xNorm2 += ahead.xSquares[part];
    yNorm2 += ahead.ySquares[part];
  }
  if (ahead.x) xSource->advance();
  if (ahead.y) ySource->advance();
  ahead.Clear(gradientParts);
}

// Row n + 1 goes into the slot of row n - 5 while the downstream step forms right-hand-side row
// n - 2 from rows n - 4 .. n, so the windows hold six rows.
template <class Real, int Type, int Degree, int Channels, class Sample>
bool StreamingDivergence<Real, Type, Degree, Channels, Sample>::StepRestriction() {
  int n = rowClock;
  if (n >= height) return false;
  if (n == 0) {
    ReadGradientRows(0);
    ForEachTask(gradientParts, width >= kMinParallelColumns, [&](int part, int) { RunCompanionTask(part); });
    FinishGradientRows();
  }
  ReadGradientRows(n + 1);
  if (downstream) {
    downstream->StepRestriction();
  } else if (ahead.row >= 0) {
    ForEachTask(gradientParts, width >= kMinParallelColumns, [&](int part, int) { RunCompanionTask(part); });
  }
  FinishGradientRows();
  rowClock = n + 1;
  return true;
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::GetRestrictedRow(Real* destination, int row,
                                                                                 int planeStride, int rowsBelow) {
  ForEachChannel(width, [&](int c) {
    GetRestrictedChannel(destination + c * planeStride, row, c, planeStride, rowsBelow);
  });
  EndRestrictedRow();
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::GetRestrictedChannel(Real* out, int row, int c,
                                                                                     int /*width*/, int /*height*/) {
  RestrictedColumns(out, row, c, 0, width, combinedX[c], combinedY[c]);
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::GetRestrictedColumns(Real* out, int row, int c,
                                                                                     int from, int to, int worker) {
  if (worker < 0 || worker >= static_cast<int>(partCombinedX.size()))
    FatalError("Badness: solver thread %d has no divergence scratch\n", worker);
  RestrictedColumns(out, row, c, from, to, partCombinedX[worker], partCombinedY[worker]);
}

template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::RestrictedColumns(Real* out, int row, int c, int from,
                                                                                  int to, double* combinedXRow,
                                                                                  double* combinedYRow) {
  if (row < 0 || row >= height) {
    std::fill(out + from, out + to, Real(0));
    for (int block = from / kRoundingBlockColumns; block < RoundingBlocks(to); block++) blockSquares[c][block] = 0;
    return;
  }
  if (2 < row && row < height - 2) {
    InteriorColumns(exactRow[c], row, c, from, to, combinedXRow + kScratchGuard, combinedYRow + kScratchGuard);
  } else {
    GeneralColumns(exactRow[c], row, c, from, to);
  }
  RoundBlocksWithCarry(exactRow[c], out, from, to, carries[c], blockSquares[c].data());
}

// Each channel's squares are kept apart and added in channel order and block by block, whichever
// threads formed them.
template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::EndRestrictedRow() {
  for (int c = 0; c < Channels; c++) {
    double squares = 0;
    for (double& block : blockSquares[c]) {
      squares += block;
      block = 0;
    }
    divergenceNorm2 += squares;
  }
}

// The tensor-product stencil of the pixel's boundary cases, taps off either gradient's grid skipped.
template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::GeneralColumns(double* out, int a, int c, int from,
                                                                              int to) const {
  const int cy = BoundaryCase(a, height);
  const Real* xTaps[5] = {};
  const Real* yTaps[4] = {};
  for (int k = 0; k < 5; k++) {
    int r = a - 2 + k;
    if (r >= 0 && r < height) xTaps[k] = WindowRow(xWindow, r, c);
    if (k < 4 && r >= 0 && r < yRows) yTaps[k] = WindowRow(yWindow, r, c);
  }
  for (int j = from; j < to; j++) {
    const int cx = BoundaryCase(j, width);
    // The Y taps first, then the X taps, each row by row.
    double sum = 0;
    for (int k = 0; k < 4; k++) {
      if (!yTaps[k]) continue;
      for (int xOffset = -2; xOffset <= 2; xOffset++) {
        int column = Column(j + xOffset);
        if (column >= 0) sum += xMass[cx][xOffset + 2] * yDivergence[cy][k] * yTaps[k][column];
      }
    }
    for (int k = 0; k < 5; k++) {
      if (!xTaps[k]) continue;
      for (int xOffset = -2; xOffset <= 1; xOffset++) {
        int column = Column(j + xOffset);
        if (column >= 0 && column < xColumns)
          sum += xDivergence[cx][xOffset + 2] * yMass[cy][k] * xTaps[k][column];
      }
    }
    out[j] = sum;
  }
}

// Interior rows: the stencils are tensor products, so the five X rows and four Y rows are first
// weighted vertically into one row each, and every column then needs only nine horizontal taps.
// The vector loops take the same columns as for the whole row, so a part's values are the row's:
// the combined rows over whole vectors from four columns before the part to four after it, the
// interior columns 2 .. vectorEnd - 1 in groups of four from column 2 (SeparableColumnsOfPart).
template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::InteriorColumns(double* out, int a, int c, int from,
                                                                               int to, double* cx, double* cy) const {
  const int vectorEnd = 2 + (std::max(width - 4, 0) / 4) * 4;
  const int combinedFrom = std::max(from - 4, 0) / 4 * 4;
  const int combinedTo = std::min((to + 4 + 3) / 4 * 4, 4 * vectorWidth);
  const Real* xTaps[5];
  const Real* yTaps[4];
  for (int k = 0; k < 5; k++) xTaps[k] = WindowRow(xWindow, a - 2 + k, c) + combinedFrom;
  for (int k = 0; k < 4; k++) yTaps[k] = WindowRow(yWindow, a - 2 + k, c) + combinedFrom;
  CombineSymmetricRows(xTaps, yMass[2], cx + combinedFrom, combinedTo - combinedFrom);
  CombineAntisymmetricRows(yTaps, yDivergence[2], cy + combinedFrom, combinedTo - combinedFrom);

  SeparableColumnsOfPart(cy, cx, xMass[2], xDivergence[2], out, 2, vectorEnd, from, to);
  for (int j = from; j < std::min(2, to); j++) SeparableColumn(cy, cx, j, out);
  for (int j = std::max(vectorEnd, from); j < to; j++) SeparableColumn(cy, cx, j, out);
}

// One column of an interior row from the combined rows, with the column's own boundary case.
template <class Real, int Type, int Degree, int Channels, class Sample>
void StreamingDivergence<Real, Type, Degree, Channels, Sample>::SeparableColumn(const double* cy, const double* cx,
                                                                                int j, double* out) const {
  int caseX = BoundaryCase(j, width);
  double sum = 0;
  for (int m = 0; m < 5; m++) {
    int column = Column(j - 2 + m);
    if (column >= 0) sum += xMass[caseX][m] * cy[column];
  }
  for (int m = 0; m < 4; m++) {
    int column = Column(j - 2 + m);
    if (column >= 0 && column < xColumns) sum += xDivergence[caseX][m] * cx[column];
  }
  out[j] = sum;
}

template class StreamingDivergence<float, 1, 2, 3, int>;
template class StreamingDivergence<float, 1, 2, 3, short>;
template class StreamingDivergence<float, 1, 2, 3, float>;
template class StreamingDivergence<float, 1, 2, 3, double>;
template class StreamingDivergence<float, 1, 2, 3, half>;
