// Throughput of the streaming divergence: whole passes per sample type, and the row kernels alone.
#include "multigrid/divergence_kernels.h"
#include "multigrid/vector_support.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "grid/memory_backed_grid.h"
#include "multigrid/streaming_divergence.h"

namespace {

// Samples per pixel; it scales the row sizes of both gradient grids, the sink's row and the planes
// below.
constexpr int kChannels = 3;

// Pulls right-hand-side row n - 2 at the node's step n, as the finest level does, into one row.
class RowSink : public MultiGridRestrictionNode<float> {
 public:
  RowSink(int width, int height) : width(width), height(height), row(static_cast<size_t>(width) * kChannels) {}
  void SetUp() override {}
  void InitRestriction(int) override { steps = 0; }
  // The sink is the last node: nothing asks it for rows.
  void GetRestrictedRow(float*, int, int, int) override {}
  void GetRestrictedChannel(float*, int, int, int, int) override {}
  void EndRestrictedRow() override {}
  void FinishRestriction() override {
    while (StepRestriction()) {
    }
  }
  bool StepRestriction() override {
    // The first two steps give a = -2 and -1 and pull nothing. With height 256, the 258th step has
    // a = 255, pulls the last row and returns false, which ends the loop in FinishRestriction.
    int a = steps++ - 2;
    if (a >= 0 && a < height) upstream->GetRestrictedRow(row.data(), a, width, height);
    benchmark::DoNotOptimize(row.data());
    return a + 1 < height;
  }
  // Not owned. It must be set before the third step, the first one that pulls a row.
  MultiGridRestrictionNode<float>* upstream = nullptr;

 private:
  int width, height, steps = 0;
  std::vector<float> row;
};

template <class Sample>
void FillRandom(MemoryBackedGrid& grid) {
  // The fixed seed gives every run the same gradients, so timings are comparable between runs.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> draw(-100, 100);
  for (int r = 0; r < grid.rows(); r++) {
    Sample* samples = static_cast<Sample*>(grid[r]);
    // rowSize() is in bytes, hence the division. For short the cast truncates toward zero, so a
    // draw of -3.7 is stored as -3.
    for (size_t i = 0; i < grid.rowSize() / sizeof(Sample); i++) samples[i] = static_cast<Sample>(draw(rng));
  }
}

// One restriction pass of the node over a width x height solve grid with in-memory gradients.
template <class Sample>
void DivergencePass(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = 256;
  // Differences lie between neighbours, so X has one column fewer than the solve grid and Y one
  // row fewer: at width 1024, float X rows take 1023 * 3 * 4 = 12276 bytes.
  MemoryBackedGrid x((width - 1) * kChannels * static_cast<int>(sizeof(Sample)), height);
  MemoryBackedGrid y(width * kChannels * static_cast<int>(sizeof(Sample)), height - 1);
  FillRandom<Sample>(x);
  FillRandom<Sample>(y);
  RowSink sink(width, height);
  StreamingDivergence<float, 1, 2, 3, Sample> node;
  node.xSource = &x;
  node.ySource = &y;
  node.downstream = &sink;
  sink.upstream = &node;
  for (auto _ : state) {
    // Init is inside the timed loop, so its cost counts towards each pass.
    node.Init(width, height);
    node.InitRestriction(5);
    node.FinishRestriction();
  }
  // Items are pixels, not samples: 1024 * 256 = 262144 per pass at the smaller width.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}

void DeinterleaveFloatRow(benchmark::State& state) {
  const int pixels = static_cast<int>(state.range(0));
  std::vector<float> samples(static_cast<size_t>(pixels) * kChannels, 1.5f);
  std::vector<float> planes(static_cast<size_t>(pixels) * kChannels);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DeinterleaveRow(samples.data(), pixels, pixels, planes.data(), pixels));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * pixels);
}

void SeparableColumnsRow(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  // Four spare entries at either end of cy and cx; the kernel gets pointers to entry 4.
  std::vector<double> cy(width + 8, 0.5), cx(width + 8, 0.25), out(width);
  std::vector<float> rounded(width);
  const double mass[5] = {1 / 120., 13 / 60., 11 / 20., 13 / 60., 1 / 120.};
  const double divergence[4] = {1 / 6., 0.5, -0.5, -1 / 6.};
  RowCarries carries;
  carries.Reset(width);
  // Leaves two columns out at the left and at least two at the right, in whole blocks of four:
  // width 4096 gives 2 + 4092 = 4094. The columns left out keep their initial 0 and are still
  // rounded below.
  int end = 2 + ((width - 4) / 4) * 4;
  for (auto _ : state) {
    SeparableColumns(cy.data() + 4, cx.data() + 4, mass, divergence, out.data(), 2, end);
    benchmark::DoNotOptimize(RoundBlocksWithCarry(out.data(), rounded.data(), 0, width, carries));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width);
}

}  // namespace

BENCHMARK_TEMPLATE(DivergencePass, float)->Arg(1024)->Arg(4096);
BENCHMARK_TEMPLATE(DivergencePass, short)->Arg(4096);
BENCHMARK_TEMPLATE(DivergencePass, half)->Arg(4096);
BENCHMARK_TEMPLATE(DivergencePass, double)->Arg(4096);
BENCHMARK(DeinterleaveFloatRow)->Arg(4096);
BENCHMARK(SeparableColumnsRow)->Arg(4096);
BENCHMARK_MAIN();
