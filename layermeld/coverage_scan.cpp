// The first read of a blend: every layer's coverage, and the reduced grids the seams are found on.
#include "layermeld/coverage_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/progress_display.h"

namespace {

// Layers are decoded side by side: each scan touches only its own layer and its own reduced grid.
int ScanThreads(size_t layers) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min<size_t>({layers, processors, 8}));
}

}  // namespace

int64_t ScanLayers(std::vector<Layer>& layers, int canvasWidth, int canvasHeight, DistanceSeams* seams) {
  int64_t totalRows = 0;
  for (const Layer& layer : layers) totalRows += layer.height();
  ProgressDisplay progress("Coverage", totalRows);
  std::atomic<int64_t> done{0};
  std::atomic<size_t> next{0};
  std::atomic<int> running{0};
  auto work = [&] {
    for (size_t k = next++; k < layers.size(); k = next++) {
      layers[k].ScanCoverage([&](int row) {
        if (seams) seams->AddScannedRow(static_cast<int>(k), row);
        done++;
      });
      if (seams) seams->FinishLayer(static_cast<int>(k));
    }
    running--;
  };
  const int threads = ScanThreads(layers.size());
  running = threads;
  std::vector<std::thread> team;
  for (int t = 0; t < threads; t++) team.emplace_back(work);
  while (running > 0) {
    progress.Update(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& thread : team) thread.join();
  progress.Finish();
  if (seams) seams->Finish();

  int64_t covered = 0;
  std::vector<uint8_t> row(static_cast<size_t>(canvasWidth));
  for (int y = 0; y < canvasHeight; y++) {
    std::fill(row.begin(), row.end(), 0);
    ForEachCoveredSpan(layers, y, canvasWidth,
                       [&](int, int begin, int end) { std::fill(row.begin() + begin, row.begin() + end, 1); });
    for (uint8_t value : row) covered += value;
  }
  return covered;
}
