// The level solver: pipelined Gauss-Seidel sweeps over the rows of one level as they stream past.
#pragma once

#include <vector>

#include "multigrid/relaxation_kernels.h"
#include "multigrid/restriction_node.h"

// Relaxes one level while its rows stream past, holding only short rings of solution,
// right-hand-side and residual rows. All `iterations` sweeps run in one pass as a pipeline, each
// sweep two rows behind the one before it. The solution window holds scaled unknowns
// y = x / scale, so that the normalised stencil (interior centre 1) gives residuals in true units.
// Window row r lives in slot r mod rows; a slot holds the three channel planes one after another.
template <class Real, int Type, int Degree, int Channels>
class StreamingSolver {
 public:
  StreamingSolver();
  ~StreamingSolver();
  StreamingSolver(const StreamingSolver&) = delete;
  StreamingSolver& operator=(const StreamingSolver&) = delete;

  // Normalises the level's stencil T[cy][cx][dy + 2][dx + 2] into the two tables and sets the
  // level's size and scale. A width that is not a multiple of 4 ends the process, unless the
  // level's rows are periodic (they wrap around: column width - 1 is followed by column 0).
  void SetStencil(const double stencil[5][5][5][5], int levelWidth, int levelHeight, bool periodicRows = false);

  // Prepares a pass whose clock starts at startIndex, allocating zero-filled windows.
  void InitWindows(int sweeps, int startIndex, int extraRows, int residualWindowRows);
  // The relaxation of one clock step: rows n + 1, n + 3, ..., n + 2 iterations - 1 (last sweep
  // first), then the residual of row n - 1 when computeResidual is set. The channels are shared
  // out over the solver threads.
  void RelaxStep();
  // The same for one channel only. The squares of the right-hand side and of the residual of the
  // row it forms are stored in the two values, for AddNorms.
  void RelaxChannel(int channel, double& rhsSquares, double& residualSquares);
  // RelaxChannel in its two parts, for a band whose halo columns are refreshed in between: the
  // sweeps' rows, then the residual row with its squares.
  void RelaxRows(int channel);
  void FormResidual(int channel, double& rhsSquares, double& residualSquares);
  // Adds the per-channel squares of one step to the norms, channel 0 first, as a single thread would.
  void AddNorms(const double rhsSquares[3], const double residualSquares[3]);
  // Clears the window rows about to be reused and moves the clock on; false once the pass ends.
  bool Advance();
  // Advance in two parts, for owners that share the channels out: the clearing of one channel's
  // rows, and the move of the clock once every channel is cleared.
  void ClearAhead(int channel);
  bool MoveClock();
  // Frees the windows; the stencil, the size and the scale stay.
  void ResetWindows();

  // The first `left` and last `right` columns of every row are held as they are while a row is
  // relaxed: columns that another process owns, whose values it sends (0 and 0 relax every column).
  void SetFixedColumns(int left, int right);
  int FixedLeft() const { return fixedLeft; }
  int FixedRight() const { return fixedRight; }

  Real* SolutionRow(int row, int channel = 0) { return Slot(solutionWindow, solutionRows, row, channel); }
  Real* RhsRow(int row, int channel = 0) { return Slot(rhsWindow, rhsRows, row, channel); }
  Real* ResidualRow(int row, int channel = 0) { return Slot(residualWindow, residualRows, row, channel); }

  // Whether the coming pass forms residual rows (and the two norms); set before InitWindows.
  void SetComputeResidual(bool compute) { computeResidual = compute; }
  bool ComputesResidual() const { return computeResidual; }
  // The sums of the squares of the right-hand-side and residual rows seen since the last ClearNorms.
  void ClearNorms() { rhsNorm2 = residualNorm2 = 0; }
  double RhsNorm2() const { return rhsNorm2; }
  double ResidualNorm2() const { return residualNorm2; }

  // The level's size, its row length in four-float vectors and its scale (solution window values
  // are true values divided by it), fixed by SetStencil.
  int Width() const { return width; }
  int Height() const { return height; }
  int VectorWidth() const { return vectorWidth; }
  bool PeriodicColumns() const { return periodicColumns; }
  Real Scale() const { return scale; }
  // The normalised stencil with its centres, as the residual-free kernels read it.
  const RelaxationStencil& FullStencil() const { return *fullStencil; }

  // The pass set up by InitWindows: sweeps, the clock, the window lengths and whether the windows
  // wrap (and so are cleared ahead); whether windows are allocated at all.
  int Iterations() const { return iterations; }
  int RowClock() const { return rowClock; }
  int SolutionRows() const { return solutionRows; }
  int RhsRows() const { return rhsRows; }
  bool ClearsSolutionAhead() const { return clearSolutionAhead; }
  bool ClearsRhsAhead() const { return clearRhsAhead; }
  bool HasWindows() const { return solutionWindow != nullptr; }

 private:
  bool clearSolutionAhead = true;
  bool clearRhsAhead = true;
  int solutionRows = 0;
  int rhsRows = 0;
  int residualRows = 0;
  int iterations = 0;
  int rowClock = 0;
  int vectorWidth = 0;
  Real* solutionWindow = nullptr;
  Real* rhsWindow = nullptr;
  Real* residualWindow = nullptr;
  int width = 0;
  int height = 0;
  bool periodicColumns = false;
  RelaxationStencil* fullStencil = nullptr;
  RelaxationStencil* relaxStencil = nullptr;
  ResidualStencil* residualStencil = nullptr;
  Real scale = 0;
  bool computeResidual = true;
  double rhsNorm2 = 0;
  double residualNorm2 = 0;
  Real* Slot(Real* window, int rows, int row, int channel) const;
  void GatherRows(int row, int channel, Real* rows[5]);
  void FreeWindows();

  // The pair-sum vectors and residue planes of the row being relaxed, one set per channel.
  RelaxationScratch scratch[3];
  // Per channel: the rounding leftovers of the residual rows, carried in row order.
  double residualCarry[3][kCarryLanes] = {};
  // The held columns at the two ends of a row, and per channel their values while it is relaxed.
  int fixedLeft = 0, fixedRight = 0;
  std::vector<Real> fixedValues[3];
  void RelaxHoldingFixed(int row, int channel, Real* const rows[5]);
};

extern template class StreamingSolver<float, 1, 2, 3>;
