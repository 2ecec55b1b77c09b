// One layer of a panorama: its box on the canvas, its coverage as runs of covered pixels per row, and its colour rows.
#include "layermeld/layer.h"

#include <climits>

Layer::Layer(const std::string& path, long long x, long long y) : filePath(path), left(x), top(y) {
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), layerWidth, layerHeight, alpha);
  // The factory has said why (an extension it does not read, naming the file).
  if (!reader) FatalExit(1);
  if (layerWidth < 1 || layerHeight < 1)
    FatalError("Layer %s has no pixels: %d x %d\n", path.c_str(), layerWidth, layerHeight);
}

bool Layer::Meets(int canvasWidth, int canvasHeight) const {
  return left < canvasWidth && left + layerWidth > 0 && top < canvasHeight && top + layerHeight > 0;
}

void Layer::ScanRow(const float* alphaPlane) {
  int x = 0;
  while (x < layerWidth) {
    while (x < layerWidth && !(alphaPlane[x] > 0)) x++;
    const int begin = x;
    while (x < layerWidth && alphaPlane[x] > 0) x++;
    if (x > begin) {
      runs.push_back({begin, x});
      covered += x - begin;
    }
  }
}
