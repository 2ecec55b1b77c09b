// One layer of a panorama: its box on the canvas, its coverage as runs of covered pixels per row, and its colour rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image_factory.h"
#include "patchmeld/placed_image.h"
#include "support/fatal_error.h"

// Columns [begin, end) of a layer row whose pixels cover (alpha above 0).
struct CoverageRun {
  int begin = 0;
  int end = 0;
};

// A layer is opened once to learn its size; its coverage is read once (ScanCoverage) and kept as
// runs, which costs a few bytes per alpha edge rather than a bit per pixel; its colours are read
// again, in canvas row order, by each pass that forms gradients (OpenColour).
class Layer {
 public:
  // The layer at `path` with its top-left pixel at (x, y) of the positions' coordinates. A file
  // that cannot be read ends the process with one line naming it.
  Layer(const std::string& path, long long x, long long y);

  const std::string& path() const { return filePath; }
  int width() const { return layerWidth; }
  int height() const { return layerHeight; }
  // The top-left pixel's place; on the canvas once MoveOrigin has put the canvas corner at 0, 0.
  long long x() const { return left; }
  long long y() const { return top; }
  bool hasAlpha() const { return alpha; }
  void MoveOrigin(long long canvasX, long long canvasY) {
    left -= canvasX;
    top -= canvasY;
  }
  // On a 360-degree canvas `canvasWidth` columns wide (once MoveOrigin has placed the layer): the
  // layer's place is taken modulo the width, and the part of its box that runs past the right edge
  // goes on at the left edge. The layer must be at most as wide as the canvas.
  void WrapAround(int canvasWidth);
  int wrapWidth() const { return wrap; }
  // The layer column that canvas column x (perhaps a little off the canvas) shows; off the layer
  // when it is not in [0, width()).
  long long LayerColumn(long long x) const {
    long long column = x - left;
    if (wrap > 0) {
      column %= wrap;
      if (column < 0) column += wrap;
    }
    return column;
  }
  // Whether the layer's box meets a canvas of the given size.
  bool Meets(int canvasWidth, int canvasHeight) const;

  // Reads the coverage row by row, keeps its runs and calls rowScanned(row) after each row, whose
  // runs are then at hand. A layer without alpha covers its whole box and is not read.
  template <class RowScanned>
  void ScanCoverage(RowScanned&& rowScanned);
  const CoverageRun* RunsBegin(int row) const { return runs.data() + rowStart[static_cast<size_t>(row)]; }
  const CoverageRun* RunsEnd(int row) const { return runs.data() + rowStart[static_cast<size_t>(row) + 1]; }
  int64_t coveredPixels() const { return covered; }

  // The colour rows placed on the canvas and limited to what a canvas of the given size shows.
  PlacedImage<float> OpenColour(int canvasWidth, int canvasHeight) const;

 private:
  void ScanRow(const float* alphaPlane);

  std::string filePath;
  int layerWidth = 0, layerHeight = 0;
  long long left = 0, top = 0;
  int wrap = 0;  // the canvas width when the canvas wraps around, else 0
  bool alpha = false;
  std::vector<CoverageRun> runs;
  std::vector<size_t> rowStart;
  int64_t covered = 0;
};

// Calls use(layer, begin, end) for every run of canvas columns [begin, end) of canvas row `y`
// that a layer covers, layers in order, runs clipped to a canvas `canvasWidth` wide. On a canvas
// that wraps around, a run past the right edge goes on as a run from column 0.
template <class Use>
void ForEachCoveredSpan(const std::vector<Layer>& layers, int y, int canvasWidth, Use&& use) {
  for (size_t k = 0; k < layers.size(); k++) {
    const Layer& layer = layers[k];
    const long long row = y - layer.y();
    if (row < 0 || row >= layer.height()) continue;
    for (const CoverageRun* run = layer.RunsBegin(static_cast<int>(row)); run != layer.RunsEnd(static_cast<int>(row));
         run++) {
      const long long begin = std::max<long long>(layer.x() + run->begin, 0);
      const long long end = std::min<long long>(layer.x() + run->end, canvasWidth);
      if (begin < end) use(static_cast<int>(k), static_cast<int>(begin), static_cast<int>(end));
      if (layer.wrapWidth() > 0 && layer.x() + run->end > canvasWidth) {
        const long long wrappedBegin = std::max<long long>(layer.x() + run->begin - canvasWidth, 0);
        const long long wrappedEnd = layer.x() + run->end - canvasWidth;
        if (wrappedBegin < wrappedEnd)
          use(static_cast<int>(k), static_cast<int>(wrappedBegin), static_cast<int>(wrappedEnd));
      }
    }
  }
}

template <class RowScanned>
void Layer::ScanCoverage(RowScanned&& rowScanned) {
  runs.clear();
  rowStart.assign(1, 0);
  covered = 0;
  std::unique_ptr<StreamingGrid> reader;
  if (alpha) {
    int readWidth = 0, readHeight = 0;
    bool readAlpha = false;
    reader = OpenInputImage<float>(filePath.c_str(), readWidth, readHeight, readAlpha);
    if (!reader) FatalExit(1);
    if (readWidth != layerWidth || readHeight != layerHeight || !readAlpha)
      FatalError("Layer %s changed while it was read\n", filePath.c_str());
  }
  for (int row = 0; row < layerHeight; row++) {
    if (reader) {
      ScanRow(static_cast<const float*>((*reader)[row]) + 3 * static_cast<size_t>(layerWidth));
      reader->advance();
    } else {
      if (layerWidth > 0) runs.push_back({0, layerWidth});
      covered += layerWidth;
    }
    rowStart.push_back(runs.size());
    rowScanned(row);
  }
}
