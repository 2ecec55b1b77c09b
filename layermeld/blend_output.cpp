// The grid the solver writes the blend into: the canvas part of each row, shifted to the mean and given its alpha.
#include "layermeld/blend_output.h"

#include <algorithm>
#include <utility>

#include "support/fatal_error.h"

// Solved rows enter through operator[] and advance(), cross the ring to its thread and leave
// through WriteRow. The shift is fetched at the first advance(), before that row is handed over,
// so WriteRow can read it without a lock. Rows must come in ascending order, since the ring and
// the writer both step one row at a time.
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
      padding(3 * static_cast<size_t>(solveWidth)) {
  // The ring's thread reads the shift only after the first row, which is given once it is known.
  if (this->writer && canvasHeight > 0)
    ring = std::make_unique<BackgroundRowWriter>(
        canvasHeight, rowSize(), [this](int at, const void* row) { WriteRow(at, static_cast<const float*>(row)); },
        kRingRows);
}

BlendOutput::~BlendOutput() { Close(); }

void* BlendOutput::operator[](int at) {
  if (at != currentRow) FatalError("Output row %d written out of order (row %d is next)\n", at, currentRow);
  // Rows below the canvas share one scratch row and are dropped; so is everything when there is no
  // ring.
  if (at >= canvasHeight || !ring) return padding.data();
  return (*ring)[at];
}

void BlendOutput::advance() {
  if (currentRow == 0) shiftSource(shift);
  if (currentRow < canvasHeight && ring) ring->advance();
  currentRow++;
}

void BlendOutput::Close() {
  if (ring) ring->Finish();
  writer.reset();
}

void BlendOutput::WriteRow(int at, const float* solved) {
  float* out = static_cast<float*>((*writer)[at]);
  const size_t plane = static_cast<size_t>(canvasWidth);
  for (int c = 0; c < 3; c++) {
    const float* channel = solved + static_cast<size_t>(c) * solveWidth;
    // Input planes lie solveWidth apart, output planes canvasWidth apart. With widths 8 and 5, the
    // second channel is read from solved[8] and written to out[5].
    for (int x = 0; x < canvasWidth; x++) out[c * plane + static_cast<size_t>(x)] = static_cast<float>(channel[x] + shift[c]);
  }
  if (withAlpha) {
    float* alpha = out + 3 * plane;
    // The spans name covered pixels only, so the gaps need their 0 first.
    std::fill(alpha, alpha + plane, 0.0f);
    ForEachCoveredSpan(layers, at, canvasWidth,
                       [&](int, int begin, int end) { std::fill(alpha + begin, alpha + end, 255.0f); });
  }
  writer->advance();
}
