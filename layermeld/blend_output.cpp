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
      ring(static_cast<size_t>(kRingRows) * 3 * static_cast<size_t>(solveWidth)),
      padding(3 * static_cast<size_t>(solveWidth)) {}

BlendOutput::~BlendOutput() { Close(); }

void* BlendOutput::operator[](int at) {
  if (at != currentRow) FatalError("Output row %d written out of order (row %d is next)\n", at, currentRow);
  if (at >= canvasHeight || !writer) return padding.data();
  // The slot is free once the row kRingRows before it is written.
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [&] { return at < writtenRows + kRingRows; });
  return Slot(at);
}

void BlendOutput::advance() {
  if (currentRow == 0) {
    shiftSource(shift);
    // The thread starts once the shift is known; it only reads it.
    if (writer && canvasHeight > 0) rowWriter = std::thread([this] { WriteRows(); });
  }
  if (currentRow < canvasHeight && writer) {
    {
      std::lock_guard<std::mutex> guard(lock);
      givenRows = currentRow + 1;
    }
    changed.notify_all();
  }
  currentRow++;
}

void BlendOutput::Close() {
  if (rowWriter.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      closing = true;
    }
    changed.notify_all();
    rowWriter.join();
  }
  writer.reset();
}

void BlendOutput::WriteRows() {
  for (int at = 0; at < canvasHeight; at++) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return closing || at < givenRows; });
      if (at >= givenRows) return;
    }
    // The slot is this thread's alone until writtenRows passes it.
    WriteRow(at, Slot(at));
    {
      std::lock_guard<std::mutex> guard(lock);
      writtenRows = at + 1;
    }
    changed.notify_all();
  }
}

void BlendOutput::WriteRow(int at, const float* solved) {
  float* out = static_cast<float*>((*writer)[at]);
  const size_t plane = static_cast<size_t>(canvasWidth);
  for (int c = 0; c < 3; c++) {
    const float* channel = solved + static_cast<size_t>(c) * solveWidth;
    for (int x = 0; x < canvasWidth; x++) out[c * plane + static_cast<size_t>(x)] = static_cast<float>(channel[x] + shift[c]);
  }
  if (withAlpha) {
    float* alpha = out + 3 * plane;
    std::fill(alpha, alpha + plane, 0.0f);
    ForEachCoveredSpan(layers, at, canvasWidth,
                       [&](int, int begin, int end) { std::fill(alpha + begin, alpha + end, 255.0f); });
  }
  writer->advance();
}
