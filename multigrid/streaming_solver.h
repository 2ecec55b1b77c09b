// The level solver: pipelined Gauss-Seidel sweeps over the rows of one level as they stream past.
#pragma once

#include <vector>

#include "multigrid/relaxation_kernels.h"
#include "multigrid/restriction_node.h"

// Relaxes one level while its rows stream past, holding only short rings of solution,
// right-hand-side and residual rows. All `iterations` sweeps run in one pass as a pipeline, each
// sweep kSweepLag rows behind the one before it: a row relaxed by sweep k reads two rows either
// side, so with three rows between two sweeps neither reads the row the other writes, and every
// stage of a clock step (the sweeps, the residual and whatever its owner adds) may run at once on
// other threads. Each row still sees its lower neighbours at the current sweep and its upper ones
// at the sweep before, as a lexicographic sweep would, so the result does not depend on how the
// stages are shared out. The solution window holds scaled unknowns y = x / scale, so that the
// normalised stencil (interior centre 1) gives residuals in true units. Window row r lives in slot
// r mod rows; a slot holds the three channel planes one after another.
template <class Real, int Type, int Degree, int Channels>
class StreamingSolver {
 public:
  // Rows between the rows that two successive sweeps relax at one clock step.
  static constexpr int kSweepLag = 3;

  StreamingSolver();
  ~StreamingSolver();
  StreamingSolver(const StreamingSolver&) = delete;
  StreamingSolver& operator=(const StreamingSolver&) = delete;

  // Normalises the level's stencil T[cy][cx][dy + 2][dx + 2] into the two tables and sets the
  // level's size and scale. A width that is not a multiple of 4 ends the process, unless the
  // level's rows are periodic (they wrap around: column width - 1 is followed by column 0).
  void SetStencil(const double stencil[5][5][5][5], int levelWidth, int levelHeight, bool periodicRows = false);

  // The clock at which a pass of `sweeps` sweeps starts: its first step takes in right-hand-side
  // row -2 and initial guess row 0.
  static int FirstClock(int sweeps) { return -kSweepLag * sweeps - 2; }
  // Prepares a pass whose clock starts at FirstClock(sweeps), allocating zero-filled windows (and
  // scratch rows for every solver thread): extraRows solution rows beyond the sweeps' reach.
  void InitWindows(int sweeps, int extraRows, int residualWindowRows);
  // At clock n the owner puts right-hand-side row FrontRow() = n + kSweepLag iterations and initial
  // guess row FrontRow() + 2 into the windows, while the stages relax rows FrontRow() - 1,
  // FrontRow() - 1 - kSweepLag, ... down to n + 2 (the last sweep), form residual row n - 1 in
  // double precision and round residual row n - 2; solution row n is final.
  int FrontRow() const { return rowClock + kSweepLag * iterations; }
  // The stages of one clock step: 0 .. iterations - 1 are the sweeps, stages iterations and
  // iterations + 1 form the two halves of the residual row (when computeResidual is set), and the
  // last stage rounds the residual row formed at the step before and clears the window rows about
  // to be reused. The stages of a step and of the three channels touch disjoint rows; `worker`
  // (below the solver thread count when the windows were made) picks the scratch rows. The squares
  // of the right-hand side and of the residual are kept per rounding block of the row, for AddNorms.
  int Stages() const { return iterations + 3; }
  void RunStage(int stage, int channel, int worker);
  // A stage over columns [from, to) of the channel alone (rounding-block edges, none within the
  // last 8 columns), while other threads run the same stage over the row's other columns: the
  // same bits as RunStage. Stage iterations forms the whole residual of the columns, iterations + 1
  // nothing. A sweep of an interior row relaxes the columns from the old values at their edges,
  // taken by SweepEdges before the step's stages begin; a first or last two rows of the level are
  // relaxed whole by the part from column 0, and skipped by the others.
  void RunStageColumns(int stage, int channel, int worker, int from, int to, const Real edges[5]);
  // The row sweep `stage` relaxes at this step, and whether its columns are relaxed in parts:
  // for those, the five old values at the edges of columns [from, to) that RunStageColumns reads.
  int SweepRow(int stage) const { return FrontRow() - 1 - kSweepLag * stage; }
  bool SweepsInParts(int stage) const;
  void SweepEdges(int stage, int channel, int from, int to, Real edges[5]);
  // With deferred clearing the last stage only rounds, and the window rows it would clear are
  // cleared by ClearRowsAhead, which the owner calls once the step's other stages are done: for a
  // band, after the halo exchange has put the neighbours' columns into every window row.
  void SetDeferredClearing(bool deferred) { deferClearing = deferred; }
  void ClearRowsAhead();
  // Window rows the owner fills itself, which the clearing ahead then leaves alone: with
  // `wholeRhsRows` the owner writes every column of each right-hand-side row it puts in; with
  // `wholeSolutionRows` every solution row is written whole (or cleared) by the first task that
  // puts something into it: the initial guess, or the coarser level's prolongation, which takes
  // the rows it reaches first as zero. A row filled by the thread that first writes it moves
  // between caches once instead of twice. Set after InitWindows, which resets both.
  void SetRowsFilledByOwner(bool wholeRhsRows, bool wholeSolutionRows) {
    rhsFilledByOwner = wholeRhsRows;
    solutionFilledByOwner = wholeSolutionRows;
  }
  bool SolutionRowsFilledByOwner() const { return solutionFilledByOwner; }
  // Every stage of every channel, shared out over the solver threads, and the norms added.
  void RelaxStep();
  // Adds the squares of one step to the norms, channel 0 first and each channel's block by block,
  // as a single thread would.
  void AddNorms();
  // Moves the clock on once every stage of the step is done; false once the pass ends.
  bool Advance();
  // Frees the windows; the stencil, the size and the scale stay.
  void ResetWindows();

  // The first `left` and last `right` columns of every row are held as they are while a sweep
  // stage relaxes a row: columns that another process owns, whose values it sends (0 and 0 relax
  // every column).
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
  bool deferClearing = false;
  bool rhsFilledByOwner = false;
  bool solutionFilledByOwner = false;
  double rhsNorm2 = 0;
  double residualNorm2 = 0;
  Real* Slot(Real* window, int rows, int row, int channel) const;
  void GatherRows(int row, int channel, Real* rows[5]);
  void ClearAhead(int channel, int from = 0, int to = -1);
  // The residual of columns [from, to) of row `row`, block by block into the block squares.
  void ResidualBlocks(int row, int channel, int worker, int from, int to);
  void FreeWindows();

  // The pair-sum vectors, residue planes and residual rows of the row being relaxed, one set per
  // solver thread.
  RelaxationScratch* scratch = nullptr;
  int scratchSets = 0;
  // Per channel: the rounding leftovers of the residual rows, carried along each block of columns
  // and from row to row.
  RowCarries residualCarries[3];
  // Per channel: the squares of the right-hand side and of the residual of each rounding block of
  // the step's residual row, until AddNorms adds them up.
  std::vector<double> blockRhsSquares[3], blockResidualSquares[3];
  // Per row parity and channel: a residual row before rounding, formed at one step and rounded at the next.
  double* residualExact[2][3] = {};
  // The held columns at the two ends of a row, and per solver thread their values while a sweep
  // stage relaxes its row.
  int fixedLeft = 0, fixedRight = 0;
  std::vector<Real> fixedValues;
  void SizeFixedValues();
  void RelaxHoldingFixed(int row, int channel, Real* const rows[5], RelaxationScratch& rowScratch, int worker);
};

extern template class StreamingSolver<float, 1, 2, 3>;
