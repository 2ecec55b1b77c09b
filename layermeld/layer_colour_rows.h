// A layer's colour rows on the canvas, decoded ahead on a thread of their own and kept until the blend has passed them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grid/streaming_grid.h"
#include "layermeld/layer.h"

// The rows of one layer that a canvas shows, each as three planes of `width` floats (red, green,
// blue), in canvas row order. A thread of the layer's own decodes them, up to kRingRows rows ahead
// of the canvas row the blend is at, so that the layers are decoded side by side while the blend
// forms its rows. The thread starts when the blend comes within kRingRows rows of the layer's first
// shown row and ends after its last, when the file is closed; the ring goes once the blend has
// passed the layer.
class LayerColourRows {
 public:
  static constexpr int kRingRows = 16;

  // The layer, on the canvas (Layer::MoveOrigin done), limited to what a canvas of the given size
  // shows. A layer off the canvas, or a file that no longer matches its layer, ends the process.
  LayerColourRows(const Layer& layer, int canvasWidth, int canvasHeight);
  ~LayerColourRows();
  LayerColourRows(const LayerColourRows&) = delete;
  LayerColourRows& operator=(const LayerColourRows&) = delete;

  // Moves to canvas row r: rows above it may be reused, and the layer's rows of canvas rows r and
  // r + 1, those it shows, are waited for. Called with every canvas row in increasing order.
  void StepToRow(int r);
  // The colour planes of canvas row r, one of the two StepToRow(r) made ready; null where the
  // layer shows no row.
  const float* Row(int r) const;

  long long x() const { return left; }
  int width() const { return layerWidth; }

 private:
  void Start();
  // The thread: every shown row in order, each into its ring slot once the blend has let go of it.
  void Decode();

  std::string path;
  int layerWidth = 0;
  long long left = 0, top = 0;
  // Layer rows [firstRow, endRow) are the ones shown.
  int firstRow = 0, endRow = 0;
  std::unique_ptr<StreamingGrid> reader;
  std::vector<float> ring;

  std::mutex lock;
  std::condition_variable changed;
  int decodedRows = 0;   // layer rows [firstRow, decodedRows) are decoded
  int releasedRows = 0;  // layer rows below it are no longer read
  bool stopping = false;
  std::thread decoder;
};
