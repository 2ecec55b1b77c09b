// Seams read from a label image: the one a previous run saved, perhaps edited in a paint program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "grid/streaming_grid.h"
#include "layermeld/layer.h"
#include "layermeld/seam_source.h"

// Channel 0 of each pixel is its layer index; values that name no layer, and labels naming a
// layer that does not cover the pixel, leave it unlabelled (its colour is filled in smoothly). The
// image must be as large as the canvas.
class LoadedSeams : public SeamSource {
 public:
  // Opens the label image; a file that cannot be read, or of another size, ends the process with
  // one line naming it.
  LoadedSeams(const std::string& path, const std::vector<Layer>& layers, int canvasWidth, int canvasHeight);
  void LabelRow(int y, int* labels) override;
  // One warning line when some labels were dropped because their layer does not cover the pixel.
  void Warn() const;

 private:
  std::string path;
  const std::vector<Layer>& layers;
  int canvasWidth;
  std::unique_ptr<StreamingGrid> reader;
  std::vector<uint8_t> covers;
  long long uncovered = 0;
  int firstX = 0, firstY = 0, firstLayer = 0;
};
