// Throughput of the row kernels of a level: relaxation, residual, restriction and prolongation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "fem/transfer_tables.h"
#include "multigrid/relaxation_kernels.h"
#include "multigrid/transfer_kernels.h"

namespace {

// The normalised interior-and-boundary stencil of a level of the given size, packed for the kernels.
struct PackedStencils {
  RelaxationStencil full, relax;
  ResidualStencil residual;
  explicit PackedStencils(int width, int height) {
    double mx[5][5], sx[5][5], my[5][5], sy[5][5];
    BuildDerivativeTable(width, 0, 0, false, mx);
    BuildDerivativeTable(width, 1, 1, false, sx);
    BuildDerivativeTable(height, 0, 0, false, my);
    BuildDerivativeTable(height, 1, 1, false, sy);
    static double stencil[5][5][5][5];
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 5; cx++)
        for (int dy = 0; dy < 5; dy++)
          for (int dx = 0; dx < 5; dx++) stencil[cy][cx][dy][dx] = mx[cx][dx] * sy[cy][dy] + sx[cx][dx] * my[cy][dy];
    NormalizedStencil normalized;
    NormalizeLevelStencil(stencil, width, height, normalized);
    PackRelaxationStencil(normalized, true, full);
    PackRelaxationStencil(normalized, false, relax);
    PackResidualStencil(normalized, residual);
  }
};

// Five random rows of one channel plus a right-hand side and a residual row, all aligned.
struct Rows {
  explicit Rows(int width) : width(width) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> draw(-1, 1);
    for (int k = 0; k < 7; k++) {
      blocks[k] = AllocateAlignedFloats(width);
      for (int x = 0; x < width; x++) blocks[k][x] = draw(rng);
    }
    for (int k = 0; k < 5; k++) rows[k] = blocks[k];
  }
  ~Rows() {
    for (float* block : blocks) FreeAlignedFloats(block);
  }
  int width;
  float* blocks[7];
  float* rows[5];
  float* rhs() { return blocks[5]; }
  float* residual() { return blocks[6]; }
};

// range(0): row width; range(1): 1 for the eight-wide kernels; range(2): the row's boundary case.
void Relax(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  if (ChooseEightWideKernels(state.range(1) != 0) != (state.range(1) != 0)) {
    state.SkipWithError("no AVX2 and FMA here");
    return;
  }
  const int cy = static_cast<int>(state.range(2));
  PackedStencils stencils(width, 64);
  Rows rows(width);
  RelaxationScratch scratch;
  scratch.Allocate(width);
  for (auto _ : state) {
    RelaxRow(stencils.relax, cy, rows.rows, rows.rhs(), width, scratch);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width);
  ChooseEightWideKernels(true);
}

// An interior row relaxed in range(1) column parts one after another (RelaxRowColumns), against
// Relax above on the whole row: what relaxing a row apart costs on one processor.
void RelaxInParts(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), parts = static_cast<int>(state.range(1));
  PackedStencils stencils(width, 64);
  Rows rows(width);
  RelaxationScratch scratch;
  scratch.Allocate(width);
  std::vector<int> bounds;
  for (int p = 0; p < parts; p++) bounds.push_back(width / parts * p / kRelaxColumnsAlignment * kRelaxColumnsAlignment);
  bounds.push_back(width);
  for (auto _ : state) {
    for (int p = 0; p < parts; p++) {
      const int from = bounds[p], to = bounds[p + 1];
      float before[5];
      RelaxColumnsEdges(rows.rows[2], width, from, to, before);
      RelaxRowColumns(stencils.relax, 2, rows.rows, rows.rhs(), width, scratch, from, to, before);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width);
}

// The relaxation as a level's step runs it: five sweeps three rows apart, each relaxing a row of
// each of three channels, through a ring of rows as wide as the level. A wide level's window
// outgrows the second-level cache, so that the rows come from further out, as in a solve.
// range(0): row width; items are the columns relaxed.
void RelaxWindow(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  constexpr int kRing = 24, kSweeps = 5, kLag = 3, kChannels = 3;
  PackedStencils stencils(width, 64);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> draw(-1, 1);
  const size_t rowFloats = static_cast<size_t>(width) * kChannels;
  float* solution = AllocateAlignedFloats(rowFloats * kRing);
  float* rhs = AllocateAlignedFloats(rowFloats * kRing);
  for (size_t i = 0; i < rowFloats * kRing; i++) {
    solution[i] = draw(rng);
    rhs[i] = draw(rng);
  }
  auto row = [&](float* block, int r, int c) { return block + (r % kRing) * rowFloats + static_cast<size_t>(c) * width; };
  RelaxationScratch scratch;
  scratch.Allocate(width);
  int front = kRing;
  for (auto _ : state) {
    for (int sweep = 0; sweep < kSweeps; sweep++)
      for (int c = 0; c < kChannels; c++) {
        const int r = front - 3 - kLag * sweep;
        float* rows[5];
        for (int k = 0; k < 5; k++) rows[k] = row(solution, r - 2 + k, c);
        RelaxRow(stencils.relax, 2, rows, row(rhs, r, c), width, scratch);
      }
    front++;
    benchmark::ClobberMemory();
  }
  FreeAlignedFloats(solution);
  FreeAlignedFloats(rhs);
  state.SetItemsProcessed(state.iterations() * width * kSweeps * kChannels);
}

void Residual(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  if (ChooseEightWideKernels(state.range(1) != 0) != (state.range(1) != 0)) {
    state.SkipWithError("no AVX2 and FMA here");
    return;
  }
  PackedStencils stencils(width, 64);
  Rows rows(width);
  RelaxationScratch scratch;
  scratch.Allocate(width);
  double rhsSquares = 0, residualSquares = 0;
  RowCarries carries;
  carries.Reset(width);
  for (auto _ : state) {
    ResidualRow(stencils.residual, 2, rows.rows, rows.rhs(), rows.residual(), width, scratch, carries, rhsSquares,
                residualSquares);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(residualSquares);
  state.SetItemsProcessed(state.iterations() * width);
  ChooseEightWideKernels(true);
}

// One channel of an interior restricted row; items are fine columns. range(1): eight-wide.
void Restrict(benchmark::State& state) {
  const int fineWidth = static_cast<int>(state.range(0)), coarseWidth = fineWidth / 2;
  if (ChooseEightWideKernels(state.range(1) != 0) != (state.range(1) != 0)) {
    state.SkipWithError("no AVX2 and FMA here");
    return;
  }
  Rows rows(fineWidth);
  double prolongX[5][4], prolongY[5][4];
  BuildProlongationTable(coarseWidth, prolongX);
  BuildProlongationTable(64, prolongY);
  std::vector<double> combined(fineWidth), exact(coarseWidth);
  float* coarse = AllocateAlignedFloats(coarseWidth);
  RowCarries carries;
  carries.Reset(coarseWidth);
  const float* fineRows[4] = {rows.rows[0], rows.rows[1], rows.rows[2], rows.rows[3]};
  for (auto _ : state) {
    RestrictRow(fineRows, prolongY[2], true, prolongX, fineWidth, combined.data(), exact.data(), coarse, coarseWidth,
                carries);
    benchmark::ClobberMemory();
  }
  FreeAlignedFloats(coarse);
  state.SetItemsProcessed(state.iterations() * fineWidth);
  ChooseEightWideKernels(true);
}

// Three channels of an interior coarse row added into four fine rows; items are fine columns of
// all channels, eight-wide or not as range(1) says.
void Prolong(benchmark::State& state) {
  const int fineWidth = static_cast<int>(state.range(0)), coarseWidth = fineWidth / 2;
  const bool eightWide = state.range(1) != 0;
  if (ChooseEightWideKernels(eightWide) != eightWide) {
    state.SkipWithError("no AVX2 here");
    return;
  }
  std::vector<float> coarse(static_cast<size_t>(coarseWidth) * 3, 0.5f);
  std::vector<float> fine(static_cast<size_t>(fineWidth) * 3 * 4, 0.25f);
  float* fineRows[4];
  for (int l = 0; l < 4; l++) fineRows[l] = fine.data() + static_cast<size_t>(l) * fineWidth * 3;
  double prolongX[5][4], prolongY[5][4];
  BuildProlongationTable(coarseWidth, prolongX);
  BuildProlongationTable(64, prolongY);
  float* weighted = AllocateAlignedFloats(coarseWidth);
  for (auto _ : state) {
    for (int c = 0; c < 3; c++) {
      float* channelRows[4];
      for (int l = 0; l < 4; l++) channelRows[l] = fineRows[l] + static_cast<size_t>(c) * fineWidth;
      ProlongChannel(coarse.data() + static_cast<size_t>(c) * coarseWidth, coarseWidth, 64, 10, channelRows,
                     prolongX, prolongY, weighted);
    }
    benchmark::ClobberMemory();
  }
  FreeAlignedFloats(weighted);
  state.SetItemsProcessed(state.iterations() * fineWidth * 3);
  ChooseEightWideKernels(true);
}

}  // namespace

BENCHMARK(Relax)->ArgNames({"width", "eightWide", "rowCase"})->ArgsProduct({{1024, 4096, 32768}, {0, 1}, {2}});
BENCHMARK(Relax)->ArgNames({"width", "eightWide", "rowCase"})->ArgsProduct({{4096}, {0, 1}, {0, 1}});
BENCHMARK(RelaxInParts)->ArgNames({"width", "parts"})->ArgsProduct({{4096, 32768}, {1, 2, 4, 8}});
BENCHMARK(RelaxWindow)->ArgName("width")->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(Residual)->ArgNames({"width", "eightWide"})->ArgsProduct({{1024, 4096, 32768}, {0, 1}});
BENCHMARK(Restrict)->ArgNames({"fineWidth", "eightWide"})->ArgsProduct({{1024, 4096}, {0, 1}});
BENCHMARK(Prolong)->ArgNames({"fineWidth", "eightWide"})->ArgsProduct({{1024, 4096}, {0, 1}});
BENCHMARK_MAIN();
