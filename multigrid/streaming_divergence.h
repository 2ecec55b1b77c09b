// The node that turns streamed X and Y gradient rows into right-hand-side rows of the finest level.
#pragma once

#include <Imath/half.h>

#include <vector>

#include "grid/streaming_grid.h"
#include "multigrid/restriction_node.h"
#include "multigrid/carried_rounding.h"
#include "multigrid/vector_support.h"

// The finite-element divergence of a gradient field read row by row. The X gradient lives on
// (width - 1) x height samples between pixel columns, the Y gradient on width x (height - 1)
// samples between pixel rows; anything the sources do not hold counts as zero. With
// periodicColumns the rows wrap around and the X gradient has width samples a row, the last one
// between column width - 1 and column 0. Only the last `gradientRows` rows of each gradient are
// kept. `Sample` is the sample type of the sources'
// pixel-interleaved rows (int, short, float, double or half), used at its value.
template <class Real, int Type, int Degree, int Channels, class Sample>
class StreamingDivergence : public MultiGridRestrictionNode<Real> {
 public:
  int gradientRows = 5;
  bool periodicColumns = false;
  double xNorm2 = 0, yNorm2 = 0, divergenceNorm2 = 0;
  StreamingGrid* xSource = nullptr;
  StreamingGrid* ySource = nullptr;
  MultiGridRestrictionNode<Real>* downstream = nullptr;
  // When the rows are a band of a wider grid: that grid's width, whose column tables the band
  // uses (0: the rows' own width).
  int tableWidth = 0;

  StreamingDivergence() = default;
  ~StreamingDivergence() override;
  StreamingDivergence(const StreamingDivergence&) = delete;
  StreamingDivergence& operator=(const StreamingDivergence&) = delete;

  // Sizes the node for a finest level of width x height, builds its tables, allocates the row
  // windows, starts a read pass on both sources and sets up the downstream node.
  void Init(int width, int height);

  void SetUp() override;
  void InitRestriction(int iterations) override;
  // Right-hand-side row `row`; channel c is written `planeStride` values after channel c - 1.
  void GetRestrictedRow(Real* destination, int row, int planeStride, int height) override;
  void FinishRestriction() override;
  void GetRestrictedChannel(Real* destination, int row, int channel, int width, int height) override;
  // Adds the squares of the channels of the row just formed to divergenceNorm2, channel 0 first and
  // each channel's block by block.
  void EndRestrictedRow() override;
  bool SplitsColumns() const override { return true; }
  void ReserveColumnParts(int workers) override;
  void GetRestrictedColumns(Real* destination, int row, int channel, int from, int to, int worker) override;
  // Steps the downstream node while gradient row rowClock + 1 of each source is read into the
  // windows (the companion tasks of the downstream step: the row in parts of kGradientPartPixels
  // pixels), row 0 being read before the first step.
  bool StepRestriction() override;
  int CompanionTasks() const override { return ahead.row >= 0 ? gradientParts : 0; }
  void RunCompanionTask(int part) override;

 private:
  void FreeWindows();
  double ReadGradientPart(const StreamingGrid* source, const void* samples, int row, int gridColumns, Real* window,
                          int part) const;
  Real* WindowRow(Real* window, int row, int channel) const;
  // Columns [from, to) of channel c of right-hand-side row `row`, rounded, with the combined rows
  // (scratch rows with a guard either side) of the channel or of a solver thread.
  void RestrictedColumns(Real* out, int row, int c, int from, int to, double* combinedXRow, double* combinedYRow);
  // Columns [from, to) of one channel of a right-hand-side row before rounding, the interior rows'
  // with the combined rows cx and cy (the scratch of the channel or of a worker).
  void GeneralColumns(double* out, int row, int channel, int from, int to) const;
  void InteriorColumns(double* out, int row, int channel, int from, int to, double* cx, double* cy) const;
  void SeparableColumn(const double* cy, const double* cx, int column, double* out) const;
  // The pixel column a neighbour index stands for: across the wrap on periodic rows, -1 off the row.
  int Column(int j) const {
    if (j >= 0 && j < width) return j;
    if (!periodicColumns) return -1;
    return j < 0 ? j + width : j - width;
  }

  // The one-dimensional tables in double precision: a right-hand-side value is formed in double
  // and rounded once, with the carries of its channel (RoundBlocksWithCarry).
  double xMass[5][5] = {}, yMass[5][5] = {};
  double xDivergence[5][4] = {}, yDivergence[5][4] = {};
  int width = 0, height = 0;
  int vectorWidth = 0;
  int rowClock = 0;
  int xColumns = 0, yRows = 0;
  int windowRows = 0;
  Real* xWindow = nullptr;
  Real* yWindow = nullptr;
  // The vertically combined X and Y rows of the interior path and the row's values before
  // rounding, per channel.
  double* combinedX[Channels] = {};
  double* combinedY[Channels] = {};
  double* exactRow[Channels] = {};
  // Per channel: the rounding leftovers, carried along each block of columns and from row to row.
  RowCarries carries[Channels];
  // Per solver thread splitting rows into column parts: its own combined X and Y rows.
  std::vector<double*> partCombinedX, partCombinedY;
  // The squares of each rounding block of each channel of the row being formed, until
  // EndRestrictedRow adds them up.
  std::vector<double> blockSquares[Channels];
  // The gradient rows being read during a step, and the squares of their parts: the rows are read
  // in parts of kGradientPartPixels pixels (the last one takes the rest of the longer row), so that
  // the solver threads share them evenly, and the squares added in part order, the same for every
  // thread count.
  static constexpr int kGradientPartPixels = 1024;
  int gradientParts = 1;
  struct GradientRows {
    int row = -1;
    const void* x = nullptr;
    const void* y = nullptr;
    std::vector<double> xSquares, ySquares;
    std::vector<char> read;
    // No row, the parts unread and their sums zero: allocates nothing once sized.
    void Clear(int parts) {
      row = -1;
      x = y = nullptr;
      xSquares.assign(static_cast<size_t>(parts), 0.0);
      ySquares.assign(static_cast<size_t>(parts), 0.0);
      read.assign(static_cast<size_t>(parts), 0);
    }
  } ahead;
  void ReadGradientRows(int row);
  void FinishGradientRows();
};

extern template class StreamingDivergence<float, 1, 2, 3, int>;
extern template class StreamingDivergence<float, 1, 2, 3, short>;
extern template class StreamingDivergence<float, 1, 2, 3, float>;
extern template class StreamingDivergence<float, 1, 2, 3, double>;
extern template class StreamingDivergence<float, 1, 2, 3, half>;
