// A level of the multigrid chain: its stores, restriction onto the coarser level and the two streaming passes.
#include "multigrid/multigrid_streaming_solver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "fem/case_tables.h"
#include "fem/transfer_tables.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "multigrid/carried_rounding.h"
#include "multigrid/channel_team.h"
#include "multigrid/level_memory.h"
#include "multigrid/transfer_kernels.h"
#include "support/fatal_error.h"

bool CoarserLevelSize(int width, int height, int& coarseWidth, int& coarseHeight, bool periodicColumns) {
  if (height % 2 != 0 || width % 2 != 0) return false;
  if (periodicColumns ? width / 2 < kMinPeriodicWidth : (width / 2) % 4 != 0) return false;
  coarseWidth = width / 2;
  coarseHeight = height / 2;
  return true;
}

namespace {

// The tasks of `groups` groups numbered one after another (group i's from offsets[i]), shared out
// as RunTeamTasks shares them: body(i, the task's number within its group, worker).
template <class Body>
void ForEachGroupTask(const int* offsets, int groups, bool parallel, int blockCount, const int* homes, Body&& body) {
  ForEachTask(
      offsets[groups], parallel,
      [&](int task, int worker) {
        int i = 0;
        while (task >= offsets[i + 1]) i++;
        body(i, task - offsets[i], worker);
      },
      blockCount, homes);
}

}  // namespace

template <class Real, int Type, int Degree, int Channels, class Storage>
MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::MultiGridStreamingSolver() = default;

template <class Real, int Type, int Degree, int Channels, class Storage>
MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::~MultiGridStreamingSolver() {
  DeleteStores();
  FreeRestrictionScratch();
  FreeScratch();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FreeScratch() {
  FreeAlignedFloats(prolongationScratch);
  prolongationScratch = nullptr;
  for (Real*& row : prolongationWeighted) {
    FreeAlignedFloats(row);
    row = nullptr;
  }
  for (Real* row : partWeighted) FreeAlignedFloats(row);
  partWeighted.clear();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FreeRestrictionScratch() {
  for (int c = 0; c < 3; c++) {
    free(restrictionCombined[c]);
    free(restrictionExact[c]);
    restrictionCombined[c] = restrictionExact[c] = nullptr;
  }
  for (double* row : partCombined) free(row);
  partCombined.clear();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ReserveColumnParts(int workers) {
  while (static_cast<int>(partCombined.size()) < workers) {
    double* row = static_cast<double*>(calloc(static_cast<size_t>(std::max(4 * this->VectorWidth(), 1)), sizeof(double)));
    if (!row) FatalError("Failed to allocate\n");
    partCombined.push_back(row);
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::DeleteStores() {
  delete rhsStore;
  delete solutionStore;
  rhsStore = solutionStore = nullptr;
  for (void*& memory : storeMemory) {
    FreeLevelMemory(memory);
    memory = nullptr;
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::MakeStores(bool outOfCore) {
  DeleteStores();
  int rowBytes = this->Width() * 3 * static_cast<int>(sizeof(Storage));
  if (outOfCore) {
    rhsStore = new MultiStreamIOClient(rowBytes, this->Height());
    solutionStore = new MultiStreamIOClient(rowBytes, this->Height());
  } else {
    size_t bytes = static_cast<size_t>(rowBytes) * static_cast<size_t>(std::max(this->Height(), 0));
    storeMemory[0] = AllocateLevelMemory(bytes);
    storeMemory[1] = AllocateLevelMemory(bytes);
    rhsStore = new MemoryBackedGrid(storeMemory[0], rowBytes, this->Height());
    solutionStore = new MemoryBackedGrid(storeMemory[1], rowBytes, this->Height());
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::BuildChain(MultiGridStreamingSolver* finest,
                                                                              int width, int height,
                                                                              bool outOfCore,
                                                                              bool periodicColumns,
                                                                              const std::vector<int>* rowWidths) {
  if (std::is_same<Storage, half>::value) outOfCore = true;
  double mx[5][5], sx[5][5], my[5][5], sy[5][5];
  BuildDerivativeTable(Axis{width, periodicColumns}, 0, 0, false, mx);
  BuildDerivativeTable(Axis{width, periodicColumns}, 1, 1, false, sx);
  BuildDerivativeTable(height, 0, 0, false, my);
  BuildDerivativeTable(height, 1, 1, false, sy);
  MultiGridStreamingSolver* level = finest;
  int w = width, h = height;
  for (size_t k = 0; level; k++) {
    double stencil[5][5][5][5];
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 5; cx++)
        for (int dy = 0; dy < 5; dy++)
          for (int dx = 0; dx < 5; dx++)
            stencil[cy][cx][dy][dx] = mx[cx][dx] * sy[cy][dy] + sx[cx][dx] * my[cy][dy];
    level->SetStencil(stencil, rowWidths && k < rowWidths->size() ? (*rowWidths)[k] : w, h, periodicColumns);
    memcpy(level->tables.massX, mx, sizeof(mx));
    memcpy(level->tables.stiffnessX, sx, sizeof(sx));
    memcpy(level->tables.massY, my, sizeof(my));
    memcpy(level->tables.stiffnessY, sy, sizeof(sy));
    level->MakeStores(outOfCore);
    int coarseWidth = 0, coarseHeight = 0;
    if (!level->coarser || !CoarserLevelSize(w, h, coarseWidth, coarseHeight, periodicColumns)) break;
    const Axis coarseColumns{coarseWidth, periodicColumns};
    BuildProlongationTable(coarseColumns, level->prolongX);
    BuildProlongationTable(coarseHeight, level->prolongY);
    double coarse[5][5];
    CoarsenCaseTable(mx, level->prolongX, coarseColumns, coarse);
    memcpy(mx, coarse, sizeof(coarse));
    CoarsenCaseTable(sx, level->prolongX, coarseColumns, coarse);
    memcpy(sx, coarse, sizeof(coarse));
    CoarsenCaseTable(my, level->prolongY, coarseHeight, h, coarse);
    memcpy(my, coarse, sizeof(coarse));
    CoarsenCaseTable(sy, level->prolongY, coarseHeight, h, coarse);
    memcpy(sy, coarse, sizeof(coarse));
    level = level->coarser;
    w = coarseWidth;
    h = coarseHeight;
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::SetUp() {
  restrictionReady = coarser && this->Width() % 2 == 0 && this->Height() % 2 == 0;
  if (restrictionReady) {
    FreeRestrictionScratch();
    auto allocate = [](int count) {
      double* row = static_cast<double*>(calloc(static_cast<size_t>(std::max(count, 1)), sizeof(double)));
      if (!row) FatalError("Failed to allocate\n");
      return row;
    };
    for (int c = 0; c < 3; c++) {
      restrictionCombined[c] = allocate(4 * this->VectorWidth());
      restrictionExact[c] = allocate(this->Width() / 2);
    }
  }
  if (coarser) coarser->SetUp();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::AttachStores() {
  solutionStore->setServer(&multiStreamIOServer);
  rhsStore->setServer(&multiStreamIOServer);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
float MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::LargestStoredMagnitude() const {
  float largest = 0;
  for (float magnitude : storedMagnitude)
    if (!(magnitude <= largest)) largest = magnitude;
  return largest;
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::InitRestriction(int iterations) {
  for (float& magnitude : storedMagnitude) magnitude = 0;
  for (RowCarries& carries : restrictionCarries) carries.Reset(this->Width() / 2);
  // Five residual rows: the coarser level restricts four while the next step rounds one more.
  this->InitWindows(iterations, 0, 5);
  // Every right-hand-side row comes in whole, and the input stage puts in or clears each initial
  // guess row; a band's exchange writes into window rows, which its own clearing then resets.
  if (!BandChain()) this->SetRowsFilledByOwner(true, true);
  restrictionDue = false;
  if (coarser) coarser->InitRestriction(iterations);
  AttachStores();
  solutionStore->reset(false, this->SolutionRows());
  rhsStore->reset(false, this->RhsRows());
  if (!finer) ChooseColumnRuns(false);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ChooseColumnRuns(bool prolongation) {
  const int threads = SolverThreads();
  bool split = threads > 1 && (prolongation || std::is_same<Storage, float>::value) && !BandChain() &&
               this->Width() >= std::max(MinSplitColumns(), kMinParallelColumns) &&
               (prolongation || !ends.upstream || ends.upstream->SplitsColumns());
  for (MultiGridStreamingSolver* level = this; level && split; level = level->coarser)
    if (level->PeriodicColumns() || level->FixedLeft() || level->FixedRight() ||
        (!prolongation && level->meanWeightsX) || !level->HasWindows())
      split = false;
  for (MultiGridStreamingSolver* level = this; level; level = level->coarser) {
    level->columnSplit = split;
    level->columnRuns.clear();
    level->sweepEdges.clear();
    for (Real* row : level->partWeighted) FreeAlignedFloats(row);
    level->partWeighted.clear();
    if (!split) continue;
    // A level of a single block, or one whose prolongation rescales its rows, keeps whole channels.
    const bool parts = level->Width() >= 2 * kRoundingBlockColumns &&
                       (!level->finer || level->finer->Scale() == level->Scale());
    level->columnRuns = parts ? CutColumnRuns(level->Width(), threads) : WholeChannelRuns(level->Width());
    level->sweepEdges.assign(level->columnRuns.size() * 3 * std::max(level->Iterations(), 1) * 5, Real(0));
    if (!parts) continue;
    MultiGridRestrictionNode<Real>* upstream = level->finer ? level->finer : level->ends.upstream;
    if (upstream && !prolongation) upstream->ReserveColumnParts(threads);
    if (level->finer)
      for (int worker = 0; worker < threads; worker++)
        level->partWeighted.push_back(AllocateAlignedFloats(4 * level->VectorWidth()));
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::TakeSweepEdges() {
  for (size_t r = 0; r < columnRuns.size(); r++)
    for (int p = 0; p < columnRuns[r].parts; p++) {
      const ColumnPart& part = columnRuns[r].part[p];
      if (part.from == 0 && part.to == this->Width()) continue;
      for (int sweep = 0; sweep < this->Iterations(); sweep++)
        if (this->SweepsInParts(sweep))
          this->SweepEdges(sweep, part.channel, part.from, part.to, PartEdges(static_cast<int>(r), p, sweep));
    }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
const int* MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::PlaceRuns(
    int companions, MultiGridStreamingSolver* const* others, int otherCount) {
  taskHomes.clear();
  // The upstream node's parts, each the same share of the row of every channel, spread evenly.
  for (int p = 0; p < companions; p++) taskHomes.push_back(RunAt(columnRuns, (p + 0.5) / companions));
  for (int k = 0; k < otherCount; k++)
    for (int r = 0; r < static_cast<int>(others[k]->columnRuns.size()); r++)
      taskHomes.push_back(RunHome(columnRuns, others[k]->columnRuns, r));
  return taskHomes.data();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RunLevelStages(int run, int p, int worker) {
  const ColumnPart& part = columnRuns[run].part[p];
  // The residual's second stage forms the second half of a whole row, and nothing of a part.
  for (int stage = 0; stage < this->Stages(); stage++)
    this->RunStageColumns(stage, part.channel, worker, part.from, part.to,
                          stage < this->Iterations() ? PartEdges(run, p, stage) : nullptr);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::GetRestrictedRow(Real* destination, int row,
                                                                                    int coarseWidth,
                                                                                    int coarseHeight) {
  ForEachChannel(this->Width(), [&](int channel) {
    GetRestrictedChannel(destination + static_cast<size_t>(channel) * coarseWidth, row, channel, coarseWidth,
                         coarseHeight);
  });
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::GetRestrictedChannel(Real* destination, int row,
                                                                                        int channel, int coarseWidth,
                                                                                        int /*coarseHeight*/) {
  // The coarser row is coarseWidth long: a whole-width level restricts onto all of it, a band onto
  // the coarse columns its own columns reach, from coarseColumnOffset on.
  (void)coarseWidth;
  RestrictChannelColumns(destination, row, channel, 0, this->Width() / 2, restrictionCombined[channel]);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::GetRestrictedColumns(Real* destination, int row,
                                                                                        int channel, int from, int to,
                                                                                        int worker) {
  if (worker < 0 || worker >= static_cast<int>(partCombined.size()))
    FatalError("Badness: solver thread %d has no restriction scratch\n", worker);
  RestrictChannelColumns(destination, row, channel, from, to, partCombined[worker]);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RestrictChannelColumns(Real* destination,
                                                                                          int row, int channel,
                                                                                          int from, int to,
                                                                                          double* combined) {
  if (!restrictionReady) FatalError("Badness: restriction tables missing\n");
  const int coarseHeight = this->Height() / 2;
  const int cy = BoundaryCase(row, coarseHeight);
  const Real* fineRows[4];
  for (int l = 0; l < 4; l++) {
    int fineRow = 2 * row - 1 + l;
    fineRows[l] = (fineRow >= 0 && fineRow < this->Height()) ? this->ResidualRow(fineRow, channel) : nullptr;
  }
  RestrictColumns(fineRows, prolongY[cy], cy == 2, prolongX, this->Width(), combined, restrictionExact[channel],
                  destination + coarseColumnOffset, this->Width() / 2, restrictionCarries[channel],
                  this->PeriodicColumns(), from, to);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FinishRestriction() {
  while (StepRestriction()) {
  }
  if (coarser) coarser->FinishRestriction();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ReadScaledChannel(const Real* values, int row,
                                                                                     int channel, int from, int to) {
  values += static_cast<size_t>(channel) * this->Width();
  Real* window = this->SolutionRow(row, channel);
  const int end = to < 0 ? this->Width() : to;
  for (int x = from; x < end; x++) window[x] = values[x] / this->Scale();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::WriteScaledChannel(Real* values, int row,
                                                                                      int channel, int from, int to) {
  values += static_cast<size_t>(channel) * this->Width();
  const Real* window = this->SolutionRow(row, channel);
  const int end = to < 0 ? this->Width() : to;
  for (int x = from; x < end; x++) values[x] = window[x] * this->Scale();
}

// A task's channel and stage: channel by channel, each channel's stages in the order its rows
// stream through them (in, the sweeps, the two residual halves, the rounding, out). Run on one
// thread the rows of one channel stay in the cache from stage to stage; shared out in runs of
// neighbouring tasks (RunTeamTasks) they move between threads only where a run ends. The tasks
// of a step are independent, so any order and sharing gives the same bits.
template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::PlaceTask(int task, int& channel,
                                                                             int& stage) const {
  const int groups = this->Stages() + 2;
  channel = task / groups;
  const int index = task % groups, sweeps = this->Iterations();
  if (index == 0) {
    stage = kInputStage;
  } else if (index <= sweeps + 3) {
    stage = index - 1;  // the sweeps, the two residual halves, the rounding
  } else {
    stage = kOutputStage;
  }
}

// After this level's ownTasks tasks come `companions` tasks of the node upstream (pixel parts of
// the gradient rows, part p of P placed with the input stage of channel 3p / P) and then the coarser
// levels' tasks, each numbered as this level's (PlaceTask): task t of such a level goes with this
// level's task of its channel and stage, but for the one task that reads the finer level's rows
// as they are made. In restriction a coarser level's input stage restricts the finer level's
// residual rows, so it goes with the rounding stage that finishes them; in prolongation its output
// stage adds its corrections into the finer level's rows, so it goes with the input stage that
// takes those rows on. The finer rows then stay in one cache, and the coarser level's rows, half
// as long, move instead.
template <class Real, int Type, int Degree, int Channels, class Storage>
const int* MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::PlaceAfterOwnTasks(int ownTasks,
                                                                                            int companions,
                                                                                            int totalTasks,
                                                                                            bool restriction) {
  const int groups = this->Stages() + 2;
  const int rounding = this->Iterations() + 3;
  taskHomes.resize(static_cast<size_t>(std::max(totalTasks - ownTasks, 0)));
  for (size_t index = 0; index < taskHomes.size(); index++) {
    const int i = static_cast<int>(index);
    if (i < companions) {
      // Part i of the upstream row goes with the input stage of the channel of the same share.
      taskHomes[index] = std::min(i * 3 / companions, 2) * groups;
      continue;
    }
    const int task = (i - companions) % ownTasks, channel = task / groups, stage = task % groups;
    if (restriction && stage == 0) {
      taskHomes[index] = channel * groups + rounding;
    } else if (!restriction && stage == groups - 1) {
      taskHomes[index] = channel * groups;
    } else {
      taskHomes[index] = task;
    }
  }
  return taskHomes.data();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::InPhase(int stage, TaskPhase phase) const {
  if (phase == kAllPhases) return true;
  const bool sweep = stage == kInputStage || (stage >= 0 && stage < this->Iterations());
  return sweep == (phase == kSweepPhase);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::CompleteExchange() {
  if (haloExchange) haloExchange->Complete(*this);
  this->ClearRowsAhead();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::BandChain() const {
  const MultiGridStreamingSolver* level = this;
  while (level->finer) level = level->finer;
  for (; level; level = level->coarser)
    if (level->haloExchange) return true;
  return false;
}

// The rows a step reads and writes are looked up first, on this thread; the stages of the three
// channels are then shared out (the input stage takes in the right-hand side and the initial guess,
// the output stage stores the finished row), and the streams are advanced once every stage is
// done. A coarser level due to step (its finer level's last step formed the residual rows it
// restricts) steps among the same tasks: it reads only residual rows of the finer level that this
// batch leaves alone.
template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepRestriction() {
  MultiGridStreamingSolver* levels[kMaxChain];
  RestrictionStep steps[kMaxChain];
  int offsets[kMaxChain + 1] = {};
  int count = 0;
  restrictionDue = false;
  if (!PrepareRestriction(steps[0])) return false;
  levels[count++] = this;
  for (MultiGridStreamingSolver* level = coarser; level && count < kMaxChain; level = level->coarser) {
    if (!level->restrictionDue) continue;
    level->restrictionDue = false;
    if (level->PrepareRestriction(steps[count])) levels[count++] = level;
  }
  const bool parallel = this->Width() >= kMinParallelColumns;
  if (columnSplit) {
    // Each thread runs every stage of its run of columns of this level and of the coarser levels'
    // runs over the same part of the channels; the upstream node's reading ahead is spread evenly
    // over the threads.
    const int runs = static_cast<int>(columnRuns.size());
    for (int k = 0; k < count; k++) {
      levels[k]->TakeSweepEdges();
      offsets[k + 1] = offsets[k] + static_cast<int>(levels[k]->columnRuns.size()) + (k == 0 ? steps[0].companions : 0);
    }
    const int* homes = PlaceRuns(steps[0].companions, levels + 1, count - 1);
    ForEachGroupTask(offsets, count, parallel, runs, homes, [&](int k, int local, int worker) {
      if (k == 0 && local >= runs) {
        steps[0].upstream->RunCompanionTask(local - runs);
      } else {
        levels[k]->RunRestrictionRun(steps[k], local, worker);
      }
    });
  } else {
    RunRestrictionBatch(levels, steps, count, parallel);
  }
  bool more = false;
  for (int k = 0; k < count; k++) {
    bool levelMore = levels[k]->FinishRestrictionStep(steps[k]);
    if (k == 0) more = levelMore;
  }
  return more;
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RunRestrictionBatch(
    MultiGridStreamingSolver* const* levels, RestrictionStep* steps, int count, bool parallel) {
  int offsets[kMaxChain + 1] = {};
  for (int k = 0; k < count; k++) offsets[k + 1] = offsets[k] + levels[k]->RestrictionTasks(steps[k]);
  // Shared out, this level's own stages go in runs of neighbours (PlaceTask), so that a row moves
  // between threads a few times rather than at every stage; the coarser levels' stages go with
  // this level's of the same channel (PlaceAfterOwnTasks), so their rows move along the same threads.
  const int* homes = PlaceAfterOwnTasks(steps[0].ownTasks, steps[0].companions, offsets[count], true);
  auto runPhase = [&](TaskPhase phase) {
    ForEachGroupTask(offsets, count, parallel, steps[0].ownTasks, homes, [&](int k, int local, int worker) {
      levels[k]->RunRestrictionTask(steps[k], local, worker, phase);
    });
  };
  if (BandChain()) {
    // The levels of the batch touch disjoint rows, and an exchange only its own level's windows:
    // every level's sweeps, then every level's exchange posted in chain order, the rest while the
    // messages travel, the exchanges completed and the window rows cleared.
    for (int k = 0; k < count; k++) levels[k]->SetDeferredClearing(true);
    runPhase(kSweepPhase);
    for (int k = 0; k < count; k++)
      if (levels[k]->haloExchange) levels[k]->haloExchange->Post(*levels[k]);
    runPhase(kResidualPhase);
    for (int k = 0; k < count; k++) levels[k]->CompleteExchange();
  } else {
    runPhase(kAllPhases);
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RunRestrictionRun(RestrictionStep& step,
                                                                                     int run, int worker) {
  const int n = step.n, front = step.front, width = this->Width();
  for (int p = 0; p < columnRuns[run].parts; p++) {
    const ColumnPart& part = columnRuns[run].part[p];
    const int channel = part.channel, from = part.from, to = part.to;
    const size_t plane = static_cast<size_t>(channel) * width, columns = static_cast<size_t>(to - from);
    // The part that ends the row clears its padding too.
    const size_t padded = static_cast<size_t>((to == width ? 4 * this->VectorWidth() : to) - from);
    if (step.initialRow) {
      ReadScaledChannel(step.initialRow, front + 2, channel, from, to);
    } else if (step.clearGuess) {
      memset(this->SolutionRow(front + 2, channel) + from, 0, sizeof(Real) * padded);
    }
    if (step.inputRow) memcpy(this->RhsRow(front, channel) + from, step.inputRow + plane + from, sizeof(Real) * columns);
    if (step.pull) {
      if (from == 0 && to == width) {
        step.upstream->GetRestrictedChannel(this->RhsRow(front, channel), front, channel, width, this->Height());
      } else {
        step.upstream->GetRestrictedColumns(this->RhsRow(front, channel), front, channel, from, to, worker);
      }
    }
    RunLevelStages(run, p, worker);
    if (step.store) {
      ConvertToStorage(this->SolutionRow(n, channel) + from, step.solutionOut + plane + from, to - from);
      ConvertToStorage(this->RhsRow(n, channel) + from, step.rhsOut + plane + from, to - from);
    }
    if (step.sinkRow) memcpy(step.sinkRow + plane + from, this->RhsRow(n, channel) + from, sizeof(Real) * columns);
    if (step.outputRow) WriteScaledChannel(step.outputRow, n, channel, from, to);
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::PrepareRestriction(RestrictionStep& step) {
  step = RestrictionStep();
  const int n = step.n = this->RowClock();
  const int front = step.front = this->FrontRow();
  const int height = this->Height();
  if (n - 2 >= height) return false;
  // The initial guess enters two rows ahead of the right-hand side, into a cleared window row.
  // The ends of the pass that this level's role reaches: the finest level's source and initial
  // guess, the coarsest level's sinks.
  step.upstream = finer ? finer : ends.upstream;
  StreamingGrid* initialSolution = finer ? nullptr : ends.initialSolution;
  StreamingGrid* rhsInput = finer ? nullptr : ends.rhsInput;
  StreamingGrid* rhsSink = coarser ? nullptr : ends.rhsSink;
  StreamingGrid* output = coarser ? nullptr : ends.output;
  if (initialSolution && front + 2 >= 0 && front + 2 < height)
    step.initialRow = static_cast<const Real*>((*initialSolution)[front + 2]);
  // Without an initial guess the row starts at zero; a window that holds every row starts so.
  step.clearGuess = !step.initialRow && this->SolutionRowsFilledByOwner() && this->ClearsSolutionAhead() &&
                    front + 2 >= 0 && front + 2 < height;
  const bool takeIn = front >= 0 && front < height;
  // The upstream node forms each channel of the right-hand-side row in that channel's task.
  step.pull = takeIn && step.upstream;
  if (takeIn && !step.upstream) {
    if (rhsInput) {
      step.inputRow = static_cast<const Real*>((*rhsInput)[front]);
    } else {
      FatalError("Badness: no input stream\n");
    }
  }
  step.store = n >= 0 && n < height;
  if (step.store) {
    step.solutionOut = static_cast<Storage*>((*solutionStore)[n]);
    step.rhsOut = static_cast<Storage*>((*rhsStore)[n]);
    if (rhsSink) step.sinkRow = static_cast<Real*>((*rhsSink)[n]);
    if (output) step.outputRow = static_cast<Real*>((*output)[n]);
  }
  // The upstream node's own work of this step (the gradient rows read ahead) shares the batch.
  step.ownTasks = 3 * (this->Stages() + 2);
  step.companions = step.upstream ? step.upstream->CompanionTasks() : 0;
  return true;
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RunRestrictionTask(RestrictionStep& step, int task,
                                                                                      int worker, TaskPhase phase) {
  if (task >= step.ownTasks) {
    // The upstream node's reading ahead touches no window: in a band it runs while the messages travel.
    if (phase != kSweepPhase) step.upstream->RunCompanionTask(task - step.ownTasks);
    return;
  }
  const int n = step.n, front = step.front;
  const int width = this->Width();
  int channel, stage;
  PlaceTask(task, channel, stage);
  if (!InPhase(stage, phase)) return;
  const size_t plane = static_cast<size_t>(channel) * width;
  switch (stage) {
    case kInputStage:
      if (step.initialRow) {
        ReadScaledChannel(step.initialRow, front + 2, channel);
      } else if (step.clearGuess) {
        memset(this->SolutionRow(front + 2, channel), 0, sizeof(Real) * 4 * this->VectorWidth());
      }
      if (step.inputRow) memcpy(this->RhsRow(front, channel), step.inputRow + plane, sizeof(Real) * width);
      if (step.pull)
        step.upstream->GetRestrictedChannel(this->RhsRow(front, channel), front, channel, width, this->Height());
      return;
    case kOutputStage:
      break;
    default:
      this->RunStage(stage, channel, worker);
      return;
  }
  if (step.store && std::is_same<Storage, half>::value) {
    float& largest = storedMagnitude[channel];
    for (const Real* row : {this->SolutionRow(n, channel), this->RhsRow(n, channel)}) {
      float magnitude = LargestMagnitude(row, width);
      if (!(magnitude <= largest)) largest = magnitude;  // NaN sticks
    }
  }
  if (step.store) {
    ConvertToStorage(this->SolutionRow(n, channel), step.solutionOut + plane, width);
    ConvertToStorage(this->RhsRow(n, channel), step.rhsOut + plane, width);
    if (meanWeightsX) {
      // The values as the prolongation pass will read them back.
      const Storage* stored = step.solutionOut + plane;
      double sum = 0;
      for (int x = 0; x < width; x++) sum += meanWeightsX[x] * static_cast<double>(static_cast<float>(stored[x]));
      weightedStoredSum[channel] += meanWeightsY[n] * sum;
    }
  }
  if (step.sinkRow) memcpy(step.sinkRow + plane, this->RhsRow(n, channel), sizeof(Real) * width);
  if (step.outputRow) WriteScaledChannel(step.outputRow, n, channel);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::SetMeanWeights(const double* columnWeights,
                                                                                  const double* rowWeights) {
  meanWeightsX = columnWeights;
  meanWeightsY = rowWeights;
  for (double& sum : weightedStoredSum) sum = 0;
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FinishRestrictionStep(RestrictionStep& step) {
  this->AddNorms();
  if (step.pull) step.upstream->EndRestrictedRow();
  if (step.initialRow) ends.initialSolution->advance();
  if (step.inputRow) ends.rhsInput->advance();
  if (step.store) {
    solutionStore->advance();
    rhsStore->advance();
  }
  if (step.sinkRow) ends.rhsSink->advance();
  if (step.outputRow) ends.output->advance();
  // The coarser level runs at half the row rate, once the residual rows it restricts are formed:
  // at the next step of the chain.
  const int n = step.n;
  if (coarser && n >= restrictionStart && (n & 1) == restrictionParity) coarser->restrictionDue = true;
  return this->Advance();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::AttachPass(const PassEnds<Real>& passEnds) {
  MultiGridStreamingSolver* level = this;
  while (level->finer) level = level->finer;
  for (; level; level = level->coarser) level->ends = passEnds;
  if (passEnds.initialSolution) passEnds.initialSolution->reset(true, 0);
  if (passEnds.rhsInput) passEnds.rhsInput->reset(true, 0);
  if (passEnds.output) passEnds.output->reset(false, 1);
  if (passEnds.rhsSink) passEnds.rhsSink->reset(false, 1);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::InitProlongation(int iterations) {
  this->InitWindows(iterations, extraProlongationRows + Solver::kSweepLag * iterations, 1);
  // Every right-hand-side row comes in whole from the store; the solution rows add up the
  // coarser level's corrections, the first of which takes the row as zero. The coarsest level's
  // rows start cleared, as its initial guess may be absent; a band's exchange writes into window
  // rows, which its own clearing then resets.
  if (!BandChain()) this->SetRowsFilledByOwner(true, coarser != nullptr);
  FreeScratch();
  if (finer && finer->Scale() != this->Scale())
    prolongationScratch = AllocateAlignedFloats(3 * 4 * this->VectorWidth());
  if (finer)
    for (Real*& row : prolongationWeighted) row = AllocateAlignedFloats(4 * this->VectorWidth());
  if (finer) finer->InitProlongation(iterations);
  AttachStores();
  // The prolongation pass reads each stored row once, and last: scratch files give their space
  // back behind it, instead of all at once when they are closed.
  solutionStore->discardAsRead();
  rhsStore->discardAsRead();
  solutionStore->reset(true, this->SolutionRows());
  rhsStore->reset(true, this->RhsRows());
  if (!finer) ChooseColumnRuns(true);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ProlongChannelToFiner(int row, int channel) {
  float* fineRows[4];
  for (int l = 0; l < 4; l++) {
    int fineRow = 2 * row - 1 + l;
    fineRows[l] = (fineRow >= 0 && fineRow < finer->Height()) ? finer->SolutionRow(fineRow, channel) : nullptr;
  }
  const Real* coarseRow = this->SolutionRow(row, channel);
  if (prolongationScratch) {
    Real* scaled = prolongationScratch + static_cast<size_t>(channel) * 4 * this->VectorWidth();
    const Real factor = this->Scale() / finer->Scale();
    for (int x = 0; x < this->Width(); x++) scaled[x] = coarseRow[x] * factor;
    coarseRow = scaled;
  }
  ProlongChannel(coarseRow + finer->coarseColumnOffset, finer->Width() / 2, this->Height(), row, fineRows,
                 finer->prolongX, finer->prolongY, prolongationWeighted[channel], this->PeriodicColumns(),
                 finer->SolutionRowsFilledByOwner() ? FirstReachedFineRows(row) : 0u);
}

// A step of this level is followed by two steps of the finer level. The first of them needs only
// the corrections that this level's earlier steps prolonged (its input row lies below the rows this
// step prolongs into, and its clearing above them), so it runs among the tasks of this step, and
// so on down the chain; the second follows once this step is done, as a step of its own.
template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepProlongation() {
  MultiGridStreamingSolver* levels[kMaxChain];
  ProlongationStep steps[kMaxChain];
  bool more[kMaxChain] = {};
  int offsets[kMaxChain + 1] = {};
  if (!PrepareProlongation(steps[0])) return false;
  levels[0] = this;
  int count = 1;
  // A band's exchange refreshes every row of its windows, the rows prolonged into as well, so the
  // levels of a band step one at a time, each finer step after the coarser step that feeds it.
  const bool band = BandChain();
  while (count < kMaxChain && !band) {
    MultiGridStreamingSolver* level = levels[count - 1];
    if (!level->finer || steps[count - 1].n < level->prolongationStart) break;
    if (!level->finer->PrepareProlongation(steps[count])) break;
    levels[count++] = level->finer;
  }
  const bool parallel = levels[count - 1]->Width() >= kMinParallelColumns;
  if (columnSplit) {
    // The finest level of the batch leads: each thread runs every stage of its run of that level's
    // columns, and the coarser levels' runs over the same part of the channels.
    MultiGridStreamingSolver* lead = levels[count - 1];
    MultiGridStreamingSolver* others[kMaxChain];
    for (int i = 0; i < count; i++) {
      MultiGridStreamingSolver* level = levels[count - 1 - i];
      level->TakeSweepEdges();
      offsets[i + 1] = offsets[i] + static_cast<int>(level->columnRuns.size());
      if (i > 0) others[i - 1] = level;
    }
    const int* homes = lead->PlaceRuns(0, others, count - 1);
    ForEachGroupTask(offsets, count, parallel, offsets[1], homes, [&](int i, int local, int worker) {
      levels[count - 1 - i]->RunProlongationRun(steps[count - 1 - i], local, worker);
    });
    for (int k = 0; k < count; k++) more[k] = levels[k]->FinishProlongationStep(steps[k]);
    for (int k = count - 2; k >= 0; k--)
      if (more[k + 1]) levels[k + 1]->StepProlongation();
    return more[0];
  }
  // The finest level of the batch, the one with the most work, numbers its tasks first: shared
  // out, they go in runs of neighbours (each channel's stages in the order its rows stream
  // through them), the coarser levels' one by one. Task group i is level count - 1 - i.
  for (int i = 0; i < count; i++) offsets[i + 1] = offsets[i] + 3 * (levels[count - 1 - i]->Stages() + 2);
  const int* homes = levels[count - 1]->PlaceAfterOwnTasks(offsets[1], 0, offsets[count], false);
  auto runPhase = [&](TaskPhase phase) {
    ForEachGroupTask(offsets, count, parallel, offsets[1], homes, [&](int i, int local, int worker) {
      levels[count - 1 - i]->RunProlongationTask(steps[count - 1 - i], local, worker, phase);
    });
  };
  if (band) {
    this->SetDeferredClearing(true);
    runPhase(kSweepPhase);
    if (haloExchange) haloExchange->Post(*this);
    runPhase(kResidualPhase);
    CompleteExchange();
    const bool thisMore = FinishProlongationStep(steps[0]);
    if (finer && steps[0].n >= prolongationStart)
      if (finer->StepProlongation()) finer->StepProlongation();
    return thisMore;
  }
  runPhase(kAllPhases);
  for (int k = 0; k < count; k++) more[k] = levels[k]->FinishProlongationStep(steps[k]);
  // The second finer steps, finest first, as the chain's steps would have followed each other.
  for (int k = count - 2; k >= 0; k--)
    if (more[k + 1]) levels[k + 1]->StepProlongation();
  // A level whose finer pass is over when its turn came takes no finer steps.
  return more[0];
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::PrepareProlongation(ProlongationStep& step) {
  step = ProlongationStep();
  const int n = step.n = this->RowClock();
  const int height = this->Height();
  if (n - 2 >= height) return false;
  // The right-hand side of row FrontRow() and the stored solution of the row two ahead enter; that
  // window row already holds the prolonged correction of the coarser level.
  const int rhsRow = step.rhsRow = this->FrontRow();
  const int front = step.front = rhsRow + 2;
  StreamingGrid* initialSolution = coarser ? nullptr : ends.initialSolution;
  StreamingGrid* rhsInput = coarser ? nullptr : ends.rhsInput;
  StreamingGrid* output = finer ? nullptr : ends.output;
  if (rhsRow >= 0 && rhsRow < height) {
    step.rhsIn = static_cast<const Storage*>((*rhsStore)[rhsRow]);
    if (rhsInput) step.rhsInputRow = static_cast<const Real*>((*rhsInput)[rhsRow]);
  }
  if (front >= 0 && front < height) {
    step.solutionIn = static_cast<const Storage*>((*solutionStore)[front]);
    if (initialSolution) step.initialRow = static_cast<const Real*>((*initialSolution)[front]);
  }
  if (output && n >= 0 && n < height) step.outputRow = static_cast<Real*>((*output)[n]);
  step.prolong = finer && n >= 0 && n < height;
  return true;
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RunProlongationTask(ProlongationStep& step,
                                                                                       int task, int worker,
                                                                                       TaskPhase phase) {
  const int width = this->Width();
  int channel, stage;
  PlaceTask(task, channel, stage);
  if (!InPhase(stage, phase)) return;
  const size_t plane = static_cast<size_t>(channel) * width;
  switch (stage) {
    case kInputStage:
      if (step.rhsInputRow) {
        memcpy(this->RhsRow(step.rhsRow, channel), step.rhsInputRow + plane, sizeof(Real) * width);
      } else if (step.rhsIn) {
        ConvertFromStorage(step.rhsIn + plane, this->RhsRow(step.rhsRow, channel), width);
      }
      if (step.solutionIn) AddFromStorage(step.solutionIn + plane, this->SolutionRow(step.front, channel), width);
      if (step.initialRow) ReadScaledChannel(step.initialRow, step.front, channel);
      return;
    case kOutputStage:
      // The rows of the finer level prolonged into lie above every row its step of this batch
      // touches but its clearing.
      if (step.outputRow) WriteScaledChannel(step.outputRow, step.n, channel);
      if (step.prolong) ProlongChannelToFiner(step.n, channel);
      return;
    default:
      this->RunStage(stage, channel, worker);
      return;
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::RunProlongationRun(ProlongationStep& step,
                                                                                      int run, int worker) {
  const int width = this->Width();
  for (int p = 0; p < columnRuns[run].parts; p++) {
    const ColumnPart& part = columnRuns[run].part[p];
    const int channel = part.channel, from = part.from, to = part.to;
    const size_t plane = static_cast<size_t>(channel) * width;
    if (step.rhsInputRow) {
      memcpy(this->RhsRow(step.rhsRow, channel) + from, step.rhsInputRow + plane + from,
             sizeof(Real) * static_cast<size_t>(to - from));
    } else if (step.rhsIn) {
      ConvertFromStorage(step.rhsIn + plane + from, this->RhsRow(step.rhsRow, channel) + from, to - from);
    }
    if (step.solutionIn)
      AddFromStorage(step.solutionIn + plane + from, this->SolutionRow(step.front, channel) + from, to - from);
    if (step.initialRow) ReadScaledChannel(step.initialRow, step.front, channel, from, to);
    RunLevelStages(run, p, worker);
    if (step.outputRow) WriteScaledChannel(step.outputRow, step.n, channel, from, to);
    if (step.prolong) {
      if (from == 0 && to == width) {
        ProlongChannelToFiner(step.n, channel);
      } else {
        ProlongColumnsToFiner(step.n, channel, from, to, worker);
      }
    }
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ProlongColumnsToFiner(int row, int channel,
                                                                                         int from, int to,
                                                                                         int worker) {
  if (worker < 0 || worker >= static_cast<int>(partWeighted.size()))
    FatalError("Badness: solver thread %d has no prolongation scratch\n", worker);
  float* fineRows[4];
  for (int l = 0; l < 4; l++) {
    int fineRow = 2 * row - 1 + l;
    fineRows[l] = (fineRow >= 0 && fineRow < finer->Height()) ? finer->SolutionRow(fineRow, channel) : nullptr;
  }
  ProlongColumns(this->SolutionRow(row, channel), finer->Width() / 2, this->Height(), row, fineRows, finer->prolongX,
                 finer->prolongY, partWeighted[worker], false,
                 finer->SolutionRowsFilledByOwner() ? FirstReachedFineRows(row) : 0u, 2 * from, 2 * to);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FinishProlongationStep(ProlongationStep& step) {
  this->AddNorms();
  if (step.rhsIn) rhsStore->advance();
  if (step.rhsInputRow) ends.rhsInput->advance();
  if (step.solutionIn) solutionStore->advance();
  if (step.initialRow) ends.initialSolution->advance();
  if (step.outputRow) ends.output->advance();
  return this->Advance();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::DrainProlongation(MultiGridStreamingSolver* level) {
  for (; level; level = level->finer)
    while (level->StepProlongation()) {
    }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::EndPass(MultiGridStreamingSolver* level) {
  auto end = [](MultiGridStreamingSolver* l) {
    l->ends = PassEnds<Real>();
    l->ResetWindows();
    l->FreeScratch();
    l->solutionStore->releaseBuffers();
    l->rhsStore->releaseBuffers();
  };
  if (!level) return;
  end(level);
  for (MultiGridStreamingSolver* l = level->coarser; l; l = l->coarser) end(l);
  for (MultiGridStreamingSolver* l = level->finer; l; l = l->finer) end(l);
}

template class MultiGridStreamingSolver<float, 1, 2, 3, float>;
template class MultiGridStreamingSolver<float, 1, 2, 3, half>;
