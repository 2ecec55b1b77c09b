// Where the label of every canvas pixel comes from: seams found from the layers' coverage, or a label image.
#pragma once

// The label of a pixel is the index of the layer whose colours and gradients it takes, or
// kUnlabelled where it takes none (no layer covers it).
constexpr int kUnlabelled = -1;

// Rows are asked for once each, in increasing order from 0.
class SeamSource {
 public:
  virtual ~SeamSource() = default;
  // Fills labels[0, canvasWidth) for canvas row `y`.
  virtual void LabelRow(int y, int* labels) = 0;
};
