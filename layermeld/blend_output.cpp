// The grid the solver writes the blend into: the canvas part of each row, shifted to the mean and given its alpha.
#include "layermeld/blend_output.h"

#include <algorithm>
#include <utility>

#include "support/fatal_error.h"

BlendOutput::BlendOutput(std::unique_ptr<StreamingGrid> writer, bool withAlpha, const std::vector<Layer>& layers,
                         int canvasWidth, int canvasHeight, int solveWidth, int solveRows,
                         std::function<void(double shift[3])> shift)
    : writer(std::move(writer)),
      withAlpha(withAlpha),
      layers(layers),
      canvasWidth(canvasWidth),
      canvasHeight(canvasHeight),
      solveWidth(solveWidth),
      solveRows(solveRows),
      shiftSource(std::move(shift)),
      row(3 * static_cast<size_t>(solveWidth)) {}

void* BlendOutput::operator[](int at) {
  if (at != currentRow) FatalError("Output row %d written out of order (row %d is next)\n", at, currentRow);
  return row.data();
}

void BlendOutput::advance() {
  if (currentRow == 0) shiftSource(shift);
  if (currentRow < canvasHeight && writer) {
    float* out = static_cast<float*>((*writer)[currentRow]);
    const size_t plane = static_cast<size_t>(canvasWidth);
    for (int c = 0; c < 3; c++) {
      const float* solved = row.data() + static_cast<size_t>(c) * solveWidth;
      for (int x = 0; x < canvasWidth; x++) out[c * plane + static_cast<size_t>(x)] = static_cast<float>(solved[x] + shift[c]);
    }
    if (withAlpha) {
      float* alpha = out + 3 * plane;
      std::fill(alpha, alpha + plane, 0.0f);
      ForEachCoveredSpan(layers, currentRow, canvasWidth,
                         [&](int, int begin, int end) { std::fill(alpha + begin, alpha + end, 255.0f); });
    }
    writer->advance();
  }
  currentRow++;
}
