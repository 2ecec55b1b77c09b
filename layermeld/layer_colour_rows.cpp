// A layer's colour rows on the canvas, decoded ahead on a thread of their own and kept until the blend has passed them.
#include "layermeld/layer_colour_rows.h"

#include <algorithm>
#include <cstring>

#include "image/image_factory.h"
#include "support/fatal_error.h"

LayerColourRows::LayerColourRows(const Layer& layer, int canvasWidth, int canvasHeight)
    : path(layer.path()), layerWidth(layer.width()), left(layer.x()), top(layer.y()) {
  if (!layer.Meets(canvasWidth, canvasHeight)) FatalError("Layer %s lies off the canvas\n", path.c_str());
  int readWidth = 0, readHeight = 0;
  bool readAlpha = false;
  reader = OpenInputImage<float>(path.c_str(), readWidth, readHeight, readAlpha);
  // The factory has said why (an extension it does not read, naming the file).
  if (!reader) FatalExit(1);
  if (readWidth != layer.width() || readHeight != layer.height() || readAlpha != layer.hasAlpha())
    FatalError("Layer %s changed while it was read\n", path.c_str());
  // A layer that meets the canvas starts less than its height above it.
  firstRow = static_cast<int>(std::max<long long>(0, -top));
  endRow = static_cast<int>(std::min<long long>(layer.height(), canvasHeight - top));
  decodedRows = releasedRows = firstRow;
}

LayerColourRows::~LayerColourRows() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  changed.notify_all();
  if (decoder.joinable()) decoder.join();
}

void LayerColourRows::Start() {
  ring.resize(static_cast<size_t>(kRingRows) * 3 * static_cast<size_t>(layerWidth));
  decoder = std::thread([this] { Decode(); });
}

void LayerColourRows::Decode() {
  const size_t rowFloats = 3 * static_cast<size_t>(layerWidth);
  for (int row = 0; row < endRow; row++) {
    if (row >= firstRow) {
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stopping || row < releasedRows + kRingRows; });
        if (stopping) return;
      }
      // The slot is the decoder's alone until decodedRows passes it. The reader's row is planar:
      // the colour planes, then alpha, which the coverage has already taken.
      memcpy(ring.data() + static_cast<size_t>(row % kRingRows) * rowFloats, (*reader)[row], rowFloats * sizeof(float));
      {
        std::lock_guard<std::mutex> guard(lock);
        decodedRows = row + 1;
      }
      changed.notify_all();
    }
    if (row + 1 < endRow) reader->advance();
  }
  reader.reset();
}

void LayerColourRows::StepToRow(int r) {
  const long long current = r - top;
  if (current + kRingRows < firstRow || endRow <= firstRow) return;
  if (!decoder.joinable() && current < endRow) Start();
  if (current >= endRow) {
    // Passed: the thread has ended after the last row; its ring goes.
    if (decoder.joinable()) decoder.join();
    std::vector<float>().swap(ring);
    return;
  }
  const int need = static_cast<int>(std::min<long long>(current + 2, endRow));
  std::unique_lock<std::mutex> guard(lock);
  if (current > releasedRows) {
    releasedRows = static_cast<int>(current);
    changed.notify_all();
  }
  if (need > firstRow) changed.wait(guard, [&] { return decodedRows >= need; });
}

const float* LayerColourRows::Row(int r) const {
  const long long row = r - top;
  if (row < firstRow || row >= endRow || ring.empty()) return nullptr;
  return ring.data() + static_cast<size_t>(row % kRingRows) * 3 * static_cast<size_t>(layerWidth);
}
