// A level of the multigrid chain: its stores, restriction onto the coarser level and the two streaming passes.
#include "multigrid/multigrid_streaming_solver.h"

#include <cstring>
#include <type_traits>

#include "fem/case_tables.h"
#include "fem/transfer_tables.h"
#include "grid/memory_backed_grid.h"
#include "grid/multi_stream_io_client.h"
#include "grid/multi_stream_io_server.h"
#include "support/fatal_error.h"

template <class Real, int Type, int Degree, int Channels, class Storage>
MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::MultiGridStreamingSolver() = default;

template <class Real, int Type, int Degree, int Channels, class Storage>
MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::~MultiGridStreamingSolver() {
  delete rhsStore;
  delete solutionStore;
  FreeAlignedFloats(restrictionScratch);
  FreeAlignedFloats(prolongationScratch);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::MakeStores(bool outOfCore) {
  delete rhsStore;
  delete solutionStore;
  int rowBytes = this->width * 3 * static_cast<int>(sizeof(Storage));
  if (outOfCore) {
    rhsStore = new MultiStreamIOClient(rowBytes, this->height);
    solutionStore = new MultiStreamIOClient(rowBytes, this->height);
  } else {
    rhsStore = new MemoryBackedGrid(rowBytes, this->height);
    solutionStore = new MemoryBackedGrid(rowBytes, this->height);
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::BuildChain(MultiGridStreamingSolver* finest,
                                                                              int width, int height,
                                                                              bool outOfCore) {
  if (std::is_same<Storage, half>::value) outOfCore = true;
  double mx[5][5], sx[5][5], my[5][5], sy[5][5];
  BuildDerivativeTable(width, 0, 0, false, mx);
  BuildDerivativeTable(width, 1, 1, false, sx);
  BuildDerivativeTable(height, 0, 0, false, my);
  BuildDerivativeTable(height, 1, 1, false, sy);
  MultiGridStreamingSolver* level = finest;
  int w = width, h = height;
  while (level) {
    double stencil[5][5][5][5];
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 5; cx++)
        for (int dy = 0; dy < 5; dy++)
          for (int dx = 0; dx < 5; dx++)
            stencil[cy][cx][dy][dx] = mx[cx][dx] * sy[cy][dy] + sx[cx][dx] * my[cy][dy];
    level->SetStencil(stencil, w, h);
    level->MakeStores(outOfCore);
    if (!level->coarser || w % 2 || h % 2) break;
    BuildProlongationTable(w / 2, level->prolongX);
    BuildProlongationTable(h / 2, level->prolongY);
    double coarse[5][5];
    CoarsenCaseTable(mx, level->prolongX, w / 2, w, coarse);
    memcpy(mx, coarse, sizeof(coarse));
    CoarsenCaseTable(sx, level->prolongX, w / 2, w, coarse);
    memcpy(sx, coarse, sizeof(coarse));
    CoarsenCaseTable(my, level->prolongY, h / 2, h, coarse);
    memcpy(my, coarse, sizeof(coarse));
    CoarsenCaseTable(sy, level->prolongY, h / 2, h, coarse);
    memcpy(sy, coarse, sizeof(coarse));
    level = level->coarser;
    w /= 2;
    h /= 2;
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::SetUp(int flag) {
  restrictionReady = coarser && this->width % 2 == 0 && this->height % 2 == 0;
  if (restrictionReady) {
    for (int c = 0; c < 5; c++)
      for (int l = 0; l < 4; l++) {
        restrictionRowWeights[c][l] = static_cast<float>(prolongY[c][l]);
        restrictionColumnWeights[c][l] = static_cast<float>(prolongX[c][l]);
      }
    FreeAlignedFloats(restrictionScratch);
    restrictionScratch = AllocateAlignedFloats(4 * this->vectorWidth);
  }
  if (coarser) coarser->SetUp(flag);
  if (initialSolution) initialSolution->reset(true, 0);
  if (rhsInput) rhsInput->reset(true, 0);
  if (output) output->reset(false, 1);
  if (rhsSink) rhsSink->reset(false, 1);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::AttachStores() {
  solutionStore->setServer(&multiStreamIOServer);
  rhsStore->setServer(&multiStreamIOServer);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::InitRestriction(int iterations) {
  this->InitWindows(iterations, -2 * iterations - 1, 0, 4);
  if (coarser) coarser->InitRestriction(iterations);
  AttachStores();
  solutionStore->reset(false, this->solutionRows);
  rhsStore->reset(false, this->rhsRows);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::GetRestrictedRow(Real* destination, int row,
                                                                                    int coarseWidth,
                                                                                    int coarseHeight) {
  if (!restrictionReady) FatalError("Badness: restriction tables missing\n");
  int cy = BoundaryCase(row, coarseHeight);
  bool paired = cy == 2;
  for (int channel = 0; channel < 3; channel++) {
    for (int l = 0; l < 4; l++) {
      int fineRow = 2 * row - 1 + l;
      restrictionRows[l] = (fineRow >= 0 && fineRow < this->height) ? this->ResidualRow(fineRow, channel) : nullptr;
    }
    RestrictRow(restrictionRows, restrictionRowWeights[cy], paired, restrictionColumnWeights, this->width,
                restrictionScratch, destination + static_cast<size_t>(channel) * coarseWidth, coarseWidth);
  }
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::FinishRestriction() {
  while (StepRestriction()) {
  }
  if (coarser) coarser->FinishRestriction();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::ReadScaledRow(StreamingGrid* source, int row) {
  const Real* values = static_cast<const Real*>((*source)[row]);
  Real* window = this->SolutionRow(row);
  for (int i = 0; i < 3 * this->width; i++) window[i] = values[i] / this->scale;
  source->advance();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::WriteScaledRow(StreamingGrid* destination,
                                                                                  int row) {
  Real* values = static_cast<Real*>((*destination)[row]);
  const Real* window = this->SolutionRow(row);
  for (int i = 0; i < 3 * this->width; i++) values[i] = window[i] * this->scale;
  destination->advance();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepRestriction() {
  const int n = this->rowClock;
  const int front = n + 2 * this->iterations - 1;
  const int height = this->height;
  const int rowValues = 3 * this->width;
  if (n - 1 >= height) return false;
  // The initial guess enters two rows ahead of the leading sweep's row, into a cleared window row.
  if (initialSolution && front + 2 >= 0 && front + 2 < height) ReadScaledRow(initialSolution, front + 2);
  if (front >= 0) {
    if (front < height) {
      if (upstream) {
        upstream->GetRestrictedRow(this->RhsRow(front), front, this->width, height);
      } else if (rhsInput) {
        memcpy(this->RhsRow(front), (*rhsInput)[front], sizeof(Real) * rowValues);
        rhsInput->advance();
      } else {
        FatalError("Badness: no input stream\n");
      }
    }
    this->RelaxStep();
  }
  if (n >= 0 && n < meanRows)
    for (int channel = 0; channel < 3; channel++) {
      const Real* row = this->SolutionRow(n, channel);
      double sum = 0;
      for (int x = 0; x < meanColumns; x++) sum += row[x];
      solutionSums[channel] += sum * this->scale;
    }
  if (n >= 0 && n < height) {
    ConvertToStorage(this->SolutionRow(n), static_cast<Storage*>((*solutionStore)[n]), rowValues);
    solutionStore->advance();
    ConvertToStorage(this->RhsRow(n), static_cast<Storage*>((*rhsStore)[n]), rowValues);
    rhsStore->advance();
  }
  if (coarser) {
    // The coarser level runs at half the row rate, once the residual rows it restricts are formed.
    if (n >= restrictionStart && (n & 1) == restrictionParity) coarser->StepRestriction();
    return this->Advance();
  }
  if (n >= 0 && n < height) {
    if (rhsSink) {
      memcpy((*rhsSink)[n], this->RhsRow(n), sizeof(Real) * rowValues);
      rhsSink->advance();
    }
    if (output) WriteScaledRow(output, n);
  }
  return this->Advance();
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::PrepareProlongation(int flag) {
  if (coarser) coarser->PrepareProlongation(flag);
  if (initialSolution) initialSolution->reset(true, 0);
  if (rhsInput) rhsInput->reset(true, 0);
  if (output) output->reset(false, 1);
  if (rhsSink) rhsSink->reset(false, 1);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
void MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::InitProlongation(int iterations) {
  this->InitWindows(iterations, -2 * iterations - 1, extraProlongationRows + 2 * iterations, 1);
  FreeAlignedFloats(prolongationScratch);
  prolongationScratch = nullptr;
  if (finer && finer->scale != this->scale) prolongationScratch = AllocateAlignedFloats(3 * 4 * this->vectorWidth);
  if (finer) finer->InitProlongation(iterations);
  AttachStores();
  solutionStore->reset(true, this->solutionRows);
  rhsStore->reset(true, this->rhsRows);
}

template <class Real, int Type, int Degree, int Channels, class Storage>
bool MultiGridStreamingSolver<Real, Type, Degree, Channels, Storage>::StepProlongation() {
  const int n = this->rowClock;
  const int front = n + 2 * this->iterations + 1;
  const int height = this->height;
  const int rowValues = 3 * this->width;
  if (n - 1 >= height) return false;
  if (front >= 0) {
    int rhsRow = n + 2 * this->iterations - 1;
    if (rhsRow >= 0 && rhsRow < height) {
      ConvertFromStorage(static_cast<const Storage*>((*rhsStore)[rhsRow]), this->RhsRow(rhsRow), rowValues);
      rhsStore->advance();
    }
    if (front < height) {
      // The window row already holds the prolonged correction of the coarser level.
      AddFromStorage(static_cast<const Storage*>((*solutionStore)[front]), this->SolutionRow(front), rowValues);
      solutionStore->advance();
      if (!coarser && initialSolution) ReadScaledRow(initialSolution, front);
    }
    this->RelaxStep();
    if (!finer && output && n >= 0 && n < height) WriteScaledRow(output, n);
  }
  if (finer) {
    if (n >= 0 && n < height) {
      float* fineRows[4];
      for (int l = 0; l < 4; l++) {
        int fineRow = 2 * n - 1 + l;
        fineRows[l] = (fineRow >= 0 && fineRow < finer->height) ? finer->SolutionRow(fineRow) : nullptr;
      }
      const Real* coarseRow = this->SolutionRow(n);
      if (prolongationScratch) {
        const Real factor = this->scale / finer->scale;
        for (int i = 0; i < rowValues; i++) prolongationScratch[i] = coarseRow[i] * factor;
        coarseRow = prolongationScratch;
      }
      ProlongRow(coarseRow, this->width, this->width, height, n, fineRows, finer->width, finer->height,
                 finer->prolongX, finer->prolongY);
    }
    // The finer level runs two steps per coarse step; its front row then has every coarse contribution.
    if (n >= prolongationStart && finer->StepProlongation()) finer->StepProlongation();
  }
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
    l->ResetWindows();
    FreeAlignedFloats(l->prolongationScratch);
    l->prolongationScratch = nullptr;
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
