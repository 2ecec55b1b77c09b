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
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FreeRestrictionScratch() {
  for (int c = 0; c < 3; c++) {
    free(restrictionCombined[c]);
    free(restrictionExact[c]);
    restrictionCombined[c] = restrictionExact[c] = nullptr;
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
  for (auto& leftovers : restrictionCarry)
    for (double& leftover : leftovers) leftover = 0;
  this->InitWindows(iterations, -2 * iterations - 1, 0, 4);
  if (coarser) coarser->InitRestriction(iterations);
  AttachStores();
  solutionStore->reset(false, this->SolutionRows());
  rhsStore->reset(false, this->RhsRows());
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
                                                                                        int coarseHeight) {
  if (!restrictionReady) FatalError("Badness: restriction tables missing\n");
  const int cy = BoundaryCase(row, coarseHeight);
  const Real* fineRows[4];
  for (int l = 0; l < 4; l++) {
    int fineRow = 2 * row - 1 + l;
    fineRows[l] = (fineRow >= 0 && fineRow < this->Height()) ? this->ResidualRow(fineRow, channel) : nullptr;
  }
  // The coarser row is coarseWidth long: a whole-width level restricts onto all of it, a band onto
  // the coarse columns its own columns reach, from coarseColumnOffset on.
  (void)coarseWidth;
  RestrictRow(fineRows, prolongY[cy], cy == 2, prolongX, this->Width(), restrictionCombined[channel],
              restrictionExact[channel], destination + coarseColumnOffset, this->Width() / 2,
              restrictionCarry[channel], this->PeriodicColumns());
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FinishRestriction() {
  while (StepRestriction()) {
  }
  if (coarser) coarser->FinishRestriction();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ReadScaledChannel(const Real* values, int row,
                                                                                     int channel) {
  values += static_cast<size_t>(channel) * this->Width();
  Real* window = this->SolutionRow(row, channel);
  for (int x = 0; x < this->Width(); x++) window[x] = values[x] / this->Scale();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::WriteScaledChannel(Real* values, int row,
                                                                                      int channel) {
  values += static_cast<size_t>(channel) * this->Width();
  const Real* window = this->SolutionRow(row, channel);
  for (int x = 0; x < this->Width(); x++) values[x] = window[x] * this->Scale();
}

// A step's channel work in its two parts: the rows relaxed, then what is formed from them. A band
// gets its halo columns between the two, so that its residuals see the neighbours' rows as they
// stand after the same sweeps; a whole-width level does both parts in one hand-over per channel.
template <class Real, int Type, int Degree, int Channels, class Storage>
template <class RelaxPart, class FinishPart>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepChannels(RelaxPart& relaxPart,
                                                                                FinishPart& finishPart) {
  if (!haloExchange) {
    ForEachChannel(this->Width(), [&](int channel) {
      relaxPart(channel);
      finishPart(channel);
    });
    return;
  }
  ForEachChannel(this->Width(), relaxPart);
  haloExchange->Exchange(*this);
  ForEachChannel(this->Width(), finishPart);
}

// The rows a step reads and writes are looked up first, on this thread; the arithmetic of the
// three channels is then shared out, and the streams are advanced once every channel is done.
template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepRestriction() {
  const int n = this->RowClock();
  const int front = n + 2 * this->Iterations() - 1;
  const int height = this->Height();
  const int width = this->Width();
  if (n - 1 >= height) return false;
  // The initial guess enters two rows ahead of the leading sweep's row, into a cleared window row.
  // The ends of the pass that this level's role reaches: the finest level's source and initial
  // guess, the coarsest level's sinks.
  MultiGridRestrictionNode<Real>* upstream = finer ? finer : ends.upstream;
  StreamingGrid* initialSolution = finer ? nullptr : ends.initialSolution;
  StreamingGrid* rhsInput = finer ? nullptr : ends.rhsInput;
  StreamingGrid* rhsSink = coarser ? nullptr : ends.rhsSink;
  StreamingGrid* output = coarser ? nullptr : ends.output;
  const Real* initialRow = nullptr;
  if (initialSolution && front + 2 >= 0 && front + 2 < height)
    initialRow = static_cast<const Real*>((*initialSolution)[front + 2]);
  const bool relax = front >= 0;
  const Real* inputRow = nullptr;
  // The upstream node forms each channel of the right-hand-side row in that channel's task.
  const bool pull = relax && front < height && upstream;
  if (relax && front < height && !upstream) {
    if (rhsInput) {
      inputRow = static_cast<const Real*>((*rhsInput)[front]);
    } else {
      FatalError("Badness: no input stream\n");
    }
  }
  const bool store = n >= 0 && n < height;
  Storage* solutionOut = store ? static_cast<Storage*>((*solutionStore)[n]) : nullptr;
  Storage* rhsOut = store ? static_cast<Storage*>((*rhsStore)[n]) : nullptr;
  Real* sinkRow = (store && rhsSink) ? static_cast<Real*>((*rhsSink)[n]) : nullptr;
  Real* outputRow = (store && output) ? static_cast<Real*>((*output)[n]) : nullptr;

  double rhsSquares[3] = {}, residualSquares[3] = {};
  auto relaxRows = [&](int channel) {
    const size_t plane = static_cast<size_t>(channel) * width;
    if (initialRow) ReadScaledChannel(initialRow, front + 2, channel);
    if (inputRow) memcpy(this->RhsRow(front, channel), inputRow + plane, sizeof(Real) * width);
    if (pull) upstream->GetRestrictedChannel(this->RhsRow(front, channel), front, channel, width, height);
    if (relax) this->RelaxRows(channel);
  };
  auto finishRows = [&](int channel) {
    const size_t plane = static_cast<size_t>(channel) * width;
    if (relax) this->FormResidual(channel, rhsSquares[channel], residualSquares[channel]);
    if (store && std::is_same<Storage, half>::value) {
      float& largest = storedMagnitude[channel];
      for (const Real* row : {this->SolutionRow(n, channel), this->RhsRow(n, channel)}) {
        float magnitude = LargestMagnitude(row, width);
        if (!(magnitude <= largest)) largest = magnitude;  // NaN sticks
      }
    }
    if (store) {
      ConvertToStorage(this->SolutionRow(n, channel), solutionOut + plane, width);
      ConvertToStorage(this->RhsRow(n, channel), rhsOut + plane, width);
    }
    if (sinkRow) memcpy(sinkRow + plane, this->RhsRow(n, channel), sizeof(Real) * width);
    if (outputRow) WriteScaledChannel(outputRow, n, channel);
    // The coarser level reads only this level's residual rows, so the rows ahead are cleared now.
    this->ClearAhead(channel);
  };
  StepChannels(relaxRows, finishRows);
  this->AddNorms(rhsSquares, residualSquares);
  if (pull) upstream->EndRestrictedRow();

  if (initialRow) initialSolution->advance();
  if (inputRow) rhsInput->advance();
  if (store) {
    solutionStore->advance();
    rhsStore->advance();
  }
  if (sinkRow) rhsSink->advance();
  if (outputRow) output->advance();
  // The coarser level runs at half the row rate, once the residual rows it restricts are formed.
  if (coarser && n >= restrictionStart && (n & 1) == restrictionParity) coarser->StepRestriction();
  return this->MoveClock();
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
  this->InitWindows(iterations, -2 * iterations - 1, extraProlongationRows + 2 * iterations, 1);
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
                 finer->prolongX, finer->prolongY, prolongationWeighted[channel], this->PeriodicColumns());
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepProlongation() {
  const int n = this->RowClock();
  const int front = n + 2 * this->Iterations() + 1;
  const int height = this->Height();
  const int width = this->Width();
  if (n - 1 >= height) return false;
  const bool relax = front >= 0;
  const int rhsRow = n + 2 * this->Iterations() - 1;
  const Storage* rhsIn = nullptr;
  const Storage* solutionIn = nullptr;
  StreamingGrid* initialSolution = coarser ? nullptr : ends.initialSolution;
  StreamingGrid* rhsInput = coarser ? nullptr : ends.rhsInput;
  StreamingGrid* output = finer ? nullptr : ends.output;
  const Real* initialRow = nullptr;
  const Real* rhsInputRow = nullptr;
  Real* outputRow = nullptr;
  if (relax) {
    if (rhsRow >= 0 && rhsRow < height) {
      rhsIn = static_cast<const Storage*>((*rhsStore)[rhsRow]);
      if (rhsInput) rhsInputRow = static_cast<const Real*>((*rhsInput)[rhsRow]);
    }
    if (front < height) {
      solutionIn = static_cast<const Storage*>((*solutionStore)[front]);
      if (initialSolution) initialRow = static_cast<const Real*>((*initialSolution)[front]);
    }
    if (output && n >= 0 && n < height) outputRow = static_cast<Real*>((*output)[n]);
  }
  const bool prolong = finer && n >= 0 && n < height;

  double rhsSquares[3] = {}, residualSquares[3] = {};
  auto relaxRows = [&](int channel) {
    const size_t plane = static_cast<size_t>(channel) * width;
    if (rhsInputRow) {
      memcpy(this->RhsRow(rhsRow, channel), rhsInputRow + plane, sizeof(Real) * width);
    } else if (rhsIn) {
      ConvertFromStorage(rhsIn + plane, this->RhsRow(rhsRow, channel), width);
    }
    // The window row already holds the prolonged correction of the coarser level.
    if (solutionIn) AddFromStorage(solutionIn + plane, this->SolutionRow(front, channel), width);
    if (initialRow) ReadScaledChannel(initialRow, front, channel);
    if (relax) this->RelaxRows(channel);
  };
  auto finishRows = [&](int channel) {
    if (relax) this->FormResidual(channel, rhsSquares[channel], residualSquares[channel]);
    if (outputRow) WriteScaledChannel(outputRow, n, channel);
    if (prolong) ProlongChannelToFiner(n, channel);
    // The finer level touches only its own windows, so the rows ahead are cleared now.
    this->ClearAhead(channel);
  };
  StepChannels(relaxRows, finishRows);
  this->AddNorms(rhsSquares, residualSquares);

  if (rhsIn) rhsStore->advance();
  if (rhsInputRow) rhsInput->advance();
  if (solutionIn) solutionStore->advance();
  if (initialRow) initialSolution->advance();
  if (outputRow) output->advance();
  // The finer level runs two steps per coarse step; its front row then has every coarse contribution.
  if (finer && n >= prolongationStart && finer->StepProlongation()) finer->StepProlongation();
  return this->MoveClock();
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
