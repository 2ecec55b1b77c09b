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

void Layer::WrapAround(int canvasWidth) {
  if (layerWidth > canvasWidth)
    FatalError("Layer %s is %d pixels wide, wider than the %d-pixel canvas it wraps around\n", filePath.c_str(),
               layerWidth, canvasWidth);
  wrap = canvasWidth;
  left %= canvasWidth;
  if (left < 0) left += canvasWidth;
}

bool Layer::Meets(int canvasWidth, int canvasHeight) const {
  const bool across = wrap > 0 || (left < canvasWidth && left + layerWidth > 0);
  return across && top < canvasHeight && top + layerHeight > 0;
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

PlacedImage<float> Layer::OpenColour(int canvasWidth, int canvasHeight) const {
  // A layer that meets the canvas lies within a layer's width of it, so its place fits an int.
  if (!Meets(canvasWidth, canvasHeight)) FatalError("Layer %s lies off the canvas\n", filePath.c_str());
  PlacedImage<float> image;
  image.Open(filePath, static_cast<int>(left), static_cast<int>(top));
  if (wrap > 0) image.WrapAround(wrap);
  if (image.width != layerWidth || image.height != layerHeight)
    FatalError("Layer %s changed while it was read\n", filePath.c_str());
  image.ClipTo(canvasWidth, canvasHeight);
  // Decoded on a thread of its own while the blend nears it, so layers decode side by side.
  image.ReadAhead();
  return image;
}
