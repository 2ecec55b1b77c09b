// The grid the solver writes the blend into: the canvas part of each row, shifted to the mean and given its alpha.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "grid/streaming_grid.h"
#include "layermeld/layer.h"

// Takes rows of `solveWidth` pixels (three planes of floats) for `solveRows` rows and passes the
// first canvasWidth x canvasHeight pixels on to `writer`, each channel shifted by the value
// `shift` gives when the first row arrives (the solve runs at mean 0; the mean is known only after
// its first pass). A writer of four planes gets alpha 255 where some layer covers the pixel, 0
// elsewhere.
class BlendOutput : public StreamingGrid {
 public:
  BlendOutput(std::unique_ptr<StreamingGrid> writer, bool withAlpha, const std::vector<Layer>& layers,
              int canvasWidth, int canvasHeight, int solveWidth, int solveRows,
              std::function<void(double shift[3])> shift);

  int rows() const override { return solveRows; }
  int rowSize() const override { return solveWidth * 3 * static_cast<int>(sizeof(float)); }
  void* operator[](int row) override;
  void advance() override;
  // Completes the output file (the writer prints its mean).
  void Close() { writer.reset(); }

 private:
  std::unique_ptr<StreamingGrid> writer;
  bool withAlpha;
  const std::vector<Layer>& layers;
  int canvasWidth, canvasHeight, solveWidth, solveRows;
  std::function<void(double shift[3])> shiftSource;
  double shift[3] = {0, 0, 0};
  std::vector<float> row;
  int currentRow = 0;
};
