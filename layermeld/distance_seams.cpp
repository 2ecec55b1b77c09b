// Seams through the middle of the overlaps: each pixel goes to the covering layer it lies deepest inside.
#include "layermeld/distance_seams.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layermeld/distance_transform.h"
#include "support/fatal_error.h"

namespace {

// The depth of a layer where no other layer takes over: deeper than any distance on a canvas, the
// same for every layer so that the earlier one wins where none meets another.
constexpr float kNoSeamDepth = 16777216.0f;

}  // namespace

int DistanceSeams::ChooseScale(const std::vector<Layer>& layers, int64_t cellBudget) {
  for (int scale = 4;; scale *= 2) {
    int64_t cells = 0;
    for (const Layer& layer : layers)
      cells += static_cast<int64_t>((layer.width() + scale - 1) / scale) * ((layer.height() + scale - 1) / scale);
    if (cells <= cellBudget || scale >= (1 << 24)) return scale;
  }
}

DistanceSeams::DistanceSeams(const std::vector<Layer>& layers, int canvasWidth, int scale)
    : layers(layers), canvasWidth(canvasWidth), scale(scale), inverseScale(1.0 / scale), reduced(layers.size()) {
  if (scale < 1 || (scale & (scale - 1)) != 0) FatalError("The seam grid's scale must be a power of two: %d\n", scale);
  for (size_t k = 0; k < layers.size(); k++) {
    Reduced& cells = reduced[k];
    cells.width = (layers[k].width() + scale - 1) / scale;
    cells.height = (layers[k].height() + scale - 1) / scale;
  }
  best.resize(static_cast<size_t>(std::max(canvasWidth, 1)));
}

void DistanceSeams::AddScannedRow(int k, int row) {
  Reduced& cells = reduced[static_cast<size_t>(k)];
  if (cells.counts.empty()) cells.counts.assign(static_cast<size_t>(cells.width) * cells.height, 0);
  uint32_t* counts = cells.counts.data() + static_cast<size_t>(row / scale) * cells.width;
  const Layer& layer = layers[static_cast<size_t>(k)];
  // A run adds to each cell it crosses the number of its columns in that cell.
  for (const CoverageRun* run = layer.RunsBegin(row); run != layer.RunsEnd(row); run++)
    for (int column = run->begin; column < run->end;) {
      const int cell = column / scale, next = std::min(run->end, (cell + 1) * scale);
      counts[cell] += static_cast<uint32_t>(next - column);
      column = next;
    }
}

void DistanceSeams::FinishLayer(int k) {
  Reduced& cells = reduced[static_cast<size_t>(k)];
  const Layer& layer = layers[static_cast<size_t>(k)];
  if (cells.counts.empty()) cells.counts.assign(static_cast<size_t>(cells.width) * cells.height, 0);
  cells.covered.resize(cells.counts.size());
  for (int cy = 0; cy < cells.height; cy++) {
    const int64_t rows = std::min(scale, layer.height() - cy * scale);
    for (int cx = 0; cx < cells.width; cx++) {
      const int64_t columns = std::min(scale, layer.width() - cx * scale);
      const size_t at = static_cast<size_t>(cy) * cells.width + cx;
      cells.covered[at] = 2 * static_cast<int64_t>(cells.counts[at]) > rows * columns;
    }
  }
  std::vector<uint32_t>().swap(cells.counts);
}

bool DistanceSeams::CellCovered(int j, long long x, long long y) const {
  const Layer& layer = layers[static_cast<size_t>(j)];
  const long long column = layer.LayerColumn(x), row = y - layer.y();
  if (column < 0 || row < 0 || column >= layer.width() || row >= layer.height()) return false;
  const Reduced& cells = reduced[static_cast<size_t>(j)];
  return cells.covered[static_cast<size_t>(row / scale) * cells.width + static_cast<size_t>(column / scale)] != 0;
}

void DistanceSeams::Finish() {
  for (size_t k = 0; k < layers.size(); k++) {
    Reduced& cells = reduced[k];
    const Layer& layer = layers[k];
    // The layer's cells and a ring of one cell around them: a source is a cell the layer does not
    // cover where another layer does.
    const int paddedWidth = cells.width + 2, paddedHeight = cells.height + 2;
    std::vector<uint8_t> source(static_cast<size_t>(paddedWidth) * paddedHeight, 0);
    std::vector<int> others;
    for (size_t j = 0; j < layers.size(); j++) {
      const Layer& other = layers[j];
      const long long margin = scale;
      // Across a canvas that wraps around, any two layers may meet side by side.
      const bool besideEachOther = layer.wrapWidth() > 0 || (other.x() < layer.x() + layer.width() + margin &&
                                                             other.x() + other.width() > layer.x() - margin);
      if (j != k && besideEachOther && other.y() < layer.y() + layer.height() + margin &&
          other.y() + other.height() > layer.y() - margin)
        others.push_back(static_cast<int>(j));
    }
    for (int py = 0; py < paddedHeight; py++)
      for (int px = 0; px < paddedWidth; px++) {
        const int cx = px - 1, cy = py - 1;
        const bool inside = cx >= 0 && cy >= 0 && cx < cells.width && cy < cells.height;
        if (inside && cells.covered[static_cast<size_t>(cy) * cells.width + cx]) continue;
        const long long x = layer.x() + static_cast<long long>(cx) * scale + scale / 2;
        const long long y = layer.y() + static_cast<long long>(cy) * scale + scale / 2;
        // A layer as wide as a canvas that wraps around goes on past its own box edges.
        if (!inside && layer.wrapWidth() > 0 && CellCovered(static_cast<int>(k), x, y)) continue;
        for (int j : others)
          if (CellCovered(j, x, y)) {
            source[static_cast<size_t>(py) * paddedWidth + px] = 1;
            break;
          }
      }
    std::vector<float> padded = DistanceToNearest(source, paddedWidth, paddedHeight, kNoSeamDepth);
    cells.depth.resize(static_cast<size_t>(cells.width) * cells.height);
    for (int cy = 0; cy < cells.height; cy++)
      for (int cx = 0; cx < cells.width; cx++)
        cells.depth[static_cast<size_t>(cy) * cells.width + cx] =
            padded[static_cast<size_t>(cy + 1) * paddedWidth + cx + 1];
  }
  for (Reduced& cells : reduced) std::vector<uint8_t>().swap(cells.covered);
}

// Pixel p of a layer lies at reduced coordinate (p + 0.5) / scale - 0.5, clamped to the cells.
void DistanceSeams::DepthRow(int k, int row) {
  const Reduced& cells = reduced[static_cast<size_t>(k)];
  const double at = std::clamp((row + 0.5) / scale - 0.5, 0.0, static_cast<double>(cells.height - 1));
  const int upper = static_cast<int>(at);
  const int lower = std::min(upper + 1, cells.height - 1);
  const float weight = static_cast<float>(at - upper);
  rowDepth.resize(static_cast<size_t>(cells.width));
  const float* a = cells.depth.data() + static_cast<size_t>(upper) * cells.width;
  const float* b = cells.depth.data() + static_cast<size_t>(lower) * cells.width;
  for (int cx = 0; cx < cells.width; cx++) rowDepth[static_cast<size_t>(cx)] = a[cx] + weight * (b[cx] - a[cx]);
}

float DistanceSeams::Interpolate(const std::vector<float>& depths, int reducedWidth, int column) const {
  // The scale is a power of two: multiplying by its inverse is the exact division.
  const double at = std::clamp((column + 0.5) * inverseScale - 0.5, 0.0, static_cast<double>(reducedWidth - 1));
  const int left = static_cast<int>(at);
  const int right = std::min(left + 1, reducedWidth - 1);
  const float weight = static_cast<float>(at - left);
  return depths[static_cast<size_t>(left)] + weight * (depths[static_cast<size_t>(right)] - depths[static_cast<size_t>(left)]);
}

float DistanceSeams::Depth(int k, int column, int row) {
  DepthRow(k, row);
  return Interpolate(rowDepth, reduced[static_cast<size_t>(k)].width, column);
}

void DistanceSeams::LabelRow(int y, int* labels) {
  std::fill(labels, labels + canvasWidth, kUnlabelled);
  std::fill(best.begin(), best.end(), -std::numeric_limits<float>::infinity());
  int depthLayer = -1;
  ForEachCoveredSpan(layers, y, canvasWidth, [&](int k, int begin, int end) {
    const Layer& layer = layers[static_cast<size_t>(k)];
    if (k != depthLayer) {
      DepthRow(k, static_cast<int>(y - layer.y()));
      depthLayer = k;
    }
    const int reducedWidth = reduced[static_cast<size_t>(k)].width;
    for (int x = begin; x < end; x++) {
      // Strictly deeper: on a tie the earlier layer keeps the pixel.
      const float depth = Interpolate(rowDepth, reducedWidth, static_cast<int>(layer.LayerColumn(x)));
      if (depth > best[static_cast<size_t>(x)]) {
        best[static_cast<size_t>(x)] = depth;
        labels[x] = k;
      }
    }
  });
}
