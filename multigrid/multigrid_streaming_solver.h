// A level of the multigrid chain: its stores, restriction onto the coarser level and the two streaming passes.
#pragma once

#include <Imath/half.h>

#include <vector>

#include "grid/streaming_grid.h"
#include "multigrid/column_runs.h"
#include "multigrid/level_halo_exchange.h"
#include "multigrid/restriction_node.h"
#include "multigrid/streaming_solver.h"

// One level of a V-cycle run as two streaming passes. Restriction: rows arrive from the finer
// level (the finest: from the pass's upstream node or rhsInput), are relaxed, kept in the two stores, and the residual is restricted for the
// coarser level, stepped at every other row. Prolongation: the coarsest level reads the coarse
// solution, every level adds its stored solution to the prolonged correction, relaxes again and
// hands its rows up, the finest writing them to `output`. Stored rows are kept as `Storage`.
// The size of the level below a width x height level: both sides halved, while both are even and
// the half width is still a multiple of 4 (a row is relaxed four columns at a time). False when
// they cannot halve. (Halving one side alone makes the coarser levels anisotropic, which point
// Gauss-Seidel cannot smooth; the exact coarse solve takes long strips in its stride instead.)
// Periodic rows take any width: their width halves while it is even and the half keeps
// kMinPeriodicWidth columns.
bool CoarserLevelSize(int width, int height, int& coarseWidth, int& coarseHeight, bool periodicColumns = false);

// The grids at the two ends of one pass, null where absent, handed to the chain for that pass.
// Restriction: the finest level takes its right-hand side from `upstream` (or, without one, from
// `rhsInput`) and its initial guess from `initialSolution`; the coarsest writes its right-hand
// side to `rhsSink` and its relaxed solution (true units) to `output`. Prolongation: the coarsest
// level reads its solution from `initialSolution` and, when given, its right-hand side from
// `rhsInput` (the rows it wrote to `rhsSink`, whole where its own half-stored rows keep 11 bits),
// and the finest writes its rows to `output`.
template <class Real>
struct PassEnds {
  MultiGridRestrictionNode<Real>* upstream = nullptr;
  StreamingGrid* rhsInput = nullptr;
  StreamingGrid* initialSolution = nullptr;
  StreamingGrid* output = nullptr;
  StreamingGrid* rhsSink = nullptr;
};

template <class Real, int Type, int Degree, int Channels, class Storage>
class MultiGridStreamingSolver : public MultiGridRestrictionNode<Real>,
                                 public StreamingSolver<Real, Type, Degree, Channels> {
 public:
  MultiGridStreamingSolver();
  ~MultiGridStreamingSolver() override;

  // Builds the stencils, transfer tables and stores of `finest` and of every level reached
  // through `coarser`, halving the size while both sides are even. outOfCore picks scratch-file
  // stores over in-memory ones; half storage always lives in scratch files. With periodicColumns
  // every level's rows wrap around (the x axis of a 360-degree panorama). With `rowWidths`
  // (finest first) each level's rows hold that many columns, a band of the level (whose tables
  // stay those of the whole width), for a solve shared out over processes.
  static void BuildChain(MultiGridStreamingSolver* finest, int width, int height, bool outOfCore,
                         bool periodicColumns = false, const std::vector<int>* rowWidths = nullptr);

  void SetUp() override;
  void InitRestriction(int iterations) override;
  void GetRestrictedRow(Real* destination, int row, int coarseWidth, int coarseHeight) override;
  void FinishRestriction() override;
  bool StepRestriction() override;
  void GetRestrictedChannel(Real* destination, int row, int channel, int coarseWidth, int coarseHeight) override;
  void EndRestrictedRow() override {}
  bool SplitsColumns() const override { return true; }
  void ReserveColumnParts(int workers) override;
  void GetRestrictedColumns(Real* destination, int row, int channel, int from, int to, int worker) override;

  // Weights of this level's columns and rows (Width() and Height() values, kept by the caller
  // until the next call) under which the restriction pass sums the solution rows it stores, per
  // channel, in row order; null weights sum nothing. The sums start again at 0.
  void SetMeanWeights(const double* columnWeights, const double* rowWeights);
  // The weighted sum of the stored solution of the last restriction pass, in true units (the
  // stored values times the scale), as the stores hold it.
  double WeightedStoredSum(int channel) const { return weightedStoredSum[channel] * this->Scale(); }

  // The largest magnitude stored by the last restriction pass (NaN when a NaN was stored), for a
  // half-storage level whose rows must stay within the half range; 0 for float storage.
  float LargestStoredMagnitude() const;

  // Gives every level of the chain (reached from this one) the ends of the coming pass and
  // starts a pass on each end grid; EndPass takes them away again.
  void AttachPass(const PassEnds<Real>& passEnds);
  // Called on the coarsest level; prepares every level up to the finest.
  void InitProlongation(int iterations);
  bool StepProlongation();
  // Steps `level` to the end of the pass, then each finer level in turn.
  static void DrainProlongation(MultiGridStreamingSolver* level);
  // Frees the windows and store buffers of `level` and of every level linked to it.
  static void EndPass(MultiGridStreamingSolver* level);

  // The level's one-dimensional case tables: its operator is massX (x) stiffnessY + stiffnessX (x) massY.
  struct CaseTables {
    double massX[5][5], stiffnessX[5][5], massY[5][5], stiffnessY[5][5];
  };
  using TransferTable = double[5][4];
  const CaseTables& Tables() const { return tables; }
  // The weights of this level's fine functions in the coarser level's, per direction (the zero
  // derivative reflection folded in); built by BuildChain when there is a coarser level.
  const TransferTable& ProlongationX() const { return prolongX; }
  const TransferTable& ProlongationY() const { return prolongY; }
  bool HasStores() const { return rhsStore && solutionStore; }
  // The two stores (right-hand side, solution) made by BuildChain.
  const StreamingGrid& RhsStore() const { return *rhsStore; }
  const StreamingGrid& SolutionStore() const { return *solutionStore; }
  StreamingGrid& SolutionStore() { return *solutionStore; }

  // The chain's links, coarser and finer, set by whoever allocates the levels.
  MultiGridStreamingSolver* coarser = nullptr;
  MultiGridStreamingSolver* finer = nullptr;

  // For a band: the coarser level's column onto which this level's columns -1 .. 2 restrict
  // (column 0 of the coarser row unless the band has halo columns on its left), and the exchange
  // that refreshes the halo columns after every step (none for a whole-width level).
  int coarseColumnOffset = 0;
  LevelHaloExchange* haloExchange = nullptr;

 private:
  using Solver = StreamingSolver<Real, Type, Degree, Channels>;
  // A step's tasks: per channel the solver's stages (0 .. Stages() - 1) and the two of the level's
  // own, numbered below them; PlaceTask gives a task's channel and stage.
  static constexpr int kInputStage = -1;
  static constexpr int kOutputStage = -2;
  void PlaceTask(int task, int& channel, int& stage) const;
  void MakeStores(bool outOfCore);
  void AttachStores();
  void FreeScratch();
  void FreeRestrictionScratch();
  void DeleteStores();
  // Columns [from, to) (to -1: the row's end) of channel `channel` of a grid row of three planes
  // (`width` values each) into the solution window, divided by the scale, and out of it,
  // multiplied by the scale.
  void ReadScaledChannel(const Real* values, int row, int channel, int from = 0, int to = -1);
  void WriteScaledChannel(Real* values, int row, int channel, int from = 0, int to = -1);
  // Adds channel `channel` of solution row `row`, prolonged, into the finer level's window.
  void ProlongChannelToFiner(int row, int channel);
  // Coarse columns [from, to) of one channel of restricted row `row`, with the combined fine row
  // `combined` of the channel or of a solver thread.
  void RestrictChannelColumns(Real* destination, int row, int channel, int from, int to, double* combined);
  // A step of a band runs its tasks in two phases around its halo exchange: the sweeps (with the
  // rows taken in), then, while the exchange's messages travel, the residual, the rounding, the
  // rows given out and the upstream node's reading ahead, none of which reads a halo column that
  // the exchange changes (LevelHaloExchange); the window rows are cleared once it has completed.
  // kAllPhases runs every task at once, as a whole-width level does.
  enum TaskPhase { kAllPhases, kSweepPhase, kResidualPhase };
  bool InPhase(int stage, TaskPhase phase) const;
  // Whether any level of the chain reached from this one has a halo exchange.
  bool BandChain() const;
  // Waits for this level's halo exchange of the step (when it has one) and clears the window rows.
  void CompleteExchange();
  CaseTables tables = {};
  double prolongX[5][4] = {};
  double prolongY[5][4] = {};
  // The row clock offsets of the passes: the solution rows held in prolongation beyond the
  // sweeps' reach (the coarser level prolongs into rows up to FrontRow() + 6 before this level's
  // next step), the fine clock at which the coarser level first steps, and the first and parity of
  // restriction steps (after step n the residual rows up to n - 2 are rounded, all that the
  // coarser level's step n / 2 restricts).
  int extraProlongationRows = 7;
  int prolongationStart = 1;
  int restrictionStart = 0;
  int restrictionParity = 0;
  StreamingGrid* rhsStore = nullptr;
  StreamingGrid* solutionStore = nullptr;
  // Per channel, so that the channels can be restricted at once: the combined fine rows and the
  // coarse row of a restriction before rounding, and the rounding leftovers carried along each
  // block of columns and from row to row.
  double* restrictionCombined[3] = {};
  // Per solver thread restricting column parts of rows: its own combined fine row.
  std::vector<double*> partCombined;
  double* restrictionExact[3] = {};
  RowCarries restrictionCarries[3];
  // This level's row in the finer level's scaled units, when the two scales differ (a level of
  // four or fewer rows or columns is normalised by another centre than the interior one).
  Real* prolongationScratch = nullptr;
  // Per channel: a row of this level's values times one prolongation row weight.
  Real* prolongationWeighted[3] = {};

  // With the chain's rows split by columns (ChooseColumnRuns): each solver thread runs every stage
  // of a run of columns of every level, so that a row's columns stay in one cache from stage to
  // stage and from level to level. This level's runs (one per solver thread, or its three whole
  // channels), the old values at the edges of each part of each run for the sweeps of the coming
  // step (run, part, sweep, five values), and per solver thread a row of this level's values
  // times one prolongation row weight.
  static constexpr int kMaxChain = 32;
  bool columnSplit = false;
  std::vector<ColumnRun> columnRuns;
  std::vector<Real> sweepEdges;
  std::vector<Real*> partWeighted;
  // Decides, on the finest level once the pass's windows are made, whether the chain's rows are
  // split by columns, and lays out every level's runs: with several solver threads, without bands,
  // held columns or periodic rows. The restriction pass keeps whole channels with half storage
  // (the largest stored magnitude is taken per row) or mean weights (their sums run along whole
  // rows); the prolongation pass has neither, and splits out-of-core as in memory.
  void ChooseColumnRuns(bool prolongation);
  Real* PartEdges(int run, int part, int sweep) {
    return sweepEdges.data() + ((static_cast<size_t>(run) * 3 + part) * this->Iterations() + sweep) * 5;
  }
  // The edges of every part whose sweep relaxes an interior row at the coming step.
  void TakeSweepEdges();
  // For a batch led by this level: the tasks after its own runs (`companions` of the upstream
  // node, then the runs of `others`), each placed on the thread of this level's run that holds
  // its columns (RunTeamTasks' homes).
  const int* PlaceRuns(int companions, MultiGridStreamingSolver* const* others, int otherCount);
  bool restrictionReady = false;
  // Whether this level steps at the next restriction step of the chain.
  bool restrictionDue = false;
  // For the batch of a step this level leads: the tasks after its own, each placed on the thread
  // of a task of its channel among this level's (RunTeamTasks' homes); `restriction` tells the
  // pass, which decides the stage whose rows the coarser levels read.
  std::vector<int> taskHomes;
  const int* PlaceAfterOwnTasks(int ownTasks, int companions, int totalTasks, bool restriction);
  PassEnds<Real> ends;
  // The rows and streams of one restriction step, looked up before its tasks run.
  struct RestrictionStep {
    int n = 0, front = 0;
    MultiGridRestrictionNode<Real>* upstream = nullptr;
    const Real* initialRow = nullptr;
    const Real* inputRow = nullptr;
    bool pull = false, store = false, clearGuess = false;
    Storage* solutionOut = nullptr;
    Storage* rhsOut = nullptr;
    Real* sinkRow = nullptr;
    Real* outputRow = nullptr;
    int ownTasks = 0, companions = 0;
  };
  // False once the pass is over.
  bool PrepareRestriction(RestrictionStep& step);
  int RestrictionTasks(const RestrictionStep& step) const { return step.ownTasks + step.companions; }
  void RunRestrictionTask(RestrictionStep& step, int task, int worker, TaskPhase phase);
  // Adds the norms, advances the streams, marks the coarser level due when its turn comes and
  // moves the clock; false once the pass ends.
  bool FinishRestrictionStep(RestrictionStep& step);
  // The same for a prolongation step.
  struct ProlongationStep {
    int n = 0, rhsRow = 0, front = 0;
    const Storage* rhsIn = nullptr;
    const Storage* solutionIn = nullptr;
    const Real* initialRow = nullptr;
    const Real* rhsInputRow = nullptr;
    Real* outputRow = nullptr;
    bool prolong = false;
  };
  bool PrepareProlongation(ProlongationStep& step);
  void RunProlongationTask(ProlongationStep& step, int task, int worker, TaskPhase phase);
  // The tasks of a restriction batch led by this level, channel by channel and stage by stage.
  void RunRestrictionBatch(MultiGridStreamingSolver* const* levels, RestrictionStep* steps, int count, bool parallel);
  // Every stage of the parts of run `run` of a split chain, in the order the rows stream through them.
  void RunRestrictionRun(RestrictionStep& step, int run, int worker);
  void RunProlongationRun(ProlongationStep& step, int run, int worker);
  // The sweeps, the residual and the rounding of one part of run `run`, as RunStageColumns runs them.
  void RunLevelStages(int run, int part, int worker);
  // Part [2 from, 2 to) of the fine rows that this level's row `row` is prolonged into, from this
  // level's columns [from, to).
  void ProlongColumnsToFiner(int row, int channel, int from, int to, int worker);
  bool FinishProlongationStep(ProlongationStep& step);
  // Per channel, as the channels are stored at the same time.
  float storedMagnitude[3] = {};
  const double* meanWeightsX = nullptr;
  const double* meanWeightsY = nullptr;
  double weightedStoredSum[3] = {};
  // The memory of in-memory stores (huge pages where granted), which the level owns.
  void* storeMemory[2] = {};
};

extern template class MultiGridStreamingSolver<float, 1, 2, 3, float>;
extern template class MultiGridStreamingSolver<float, 1, 2, 3, half>;
