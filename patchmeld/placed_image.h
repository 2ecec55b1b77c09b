// An input image placed on the composite at (x, y) and read through a ring of two decoded rows.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "grid/streaming_grid.h"
#include "image/image_factory.h"
#include "patchmeld/read_ahead_rows.h"
#include "support/fatal_error.h"

// At composite row r the ring holds image rows r - y and r - y + 1 (those that exist), so that a
// pixel and its lower neighbour are both at hand. Rows are decoded in order as the composite
// reaches them; rows the composite never shows are not copied, and the reader is released as soon
// as the last shown row is in the ring. `Real` is int for the label image, float for the inputs.
template <class Real>
class PlacedImage {
 public:
  using Color = std::array<Real, 3>;

  PlacedImage() = default;
  PlacedImage(PlacedImage&&) = default;
  PlacedImage& operator=(PlacedImage&&) = default;

  // Opens the image with its top-left pixel at composite position (x, y). An image that cannot be
  // opened ends the process with one line naming it.
  void Open(const std::string& path, int x, int y);
  // On a composite whose rows wrap around (a 360-degree panorama) `compositeWidth` columns wide:
  // composite column px shows image column (px - x) mod compositeWidth, so that an image running
  // past the right edge goes on at the left edge (and one starting left of it, at the right).
  void WrapAround(int compositeWidth) { wrapWidth = compositeWidth; }
  bool Wraps() const { return wrapWidth > 0; }
  // Limits reading to what a composite of the given size shows; without it every row is read.
  void ClipTo(int compositeWidth, int compositeHeight);
  // The rows to be read are decoded on a thread of their own, ahead of the composite
  // (ReadAheadRows), from kRowsAhead rows before the first row the composite shows until the last
  // is read: only the images near the composite's current row have a thread. After ClipTo,
  // before the first StepToRow.
  void ReadAhead() { readAhead = reader != nullptr && endShownRow > 0; }
  // Moves the ring to composite row r. Called with every composite row in increasing order.
  void StepToRow(int r);
  // Whether composite pixel (px, py) lies on the image.
  bool Covers(int px, int py) const {
    long long column = ImageColumn(px), row = static_cast<long long>(py) - y;
    return column >= 0 && column < width && row >= 0 && row < height;
  }
  // The colour of composite pixel (px, py), or `outside` where the image holds no row for it.
  Color Pixel(int px, int py) const;
  // The planar values of the image row at composite row py: the three colour planes of `width`
  // values (then the coverage plane when the image has alpha), the first value of each plane at
  // composite column x. Null where the image holds no row for py.
  const Real* Row(int py) const;
  // Whether the image's alpha says composite pixel (px, py) is wholly transparent (coverage 0).
  // False for images without alpha and where the image holds no row for the pixel.
  bool Transparent(int px, int py) const;
  bool HasReader() const { return reader != nullptr; }
  bool HoldsRows() const { return ring[0] != nullptr; }

  std::string fileName;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool hasAlpha = false;
  // The colour of every position off the image.
  Color outside{};

 private:
  // The image column that composite column px shows (perhaps off the image).
  long long ImageColumn(int px) const {
    long long column = static_cast<long long>(px) - x;
    if (wrapWidth > 0) {
      column %= wrapWidth;
      if (column < 0) column += wrapWidth;
    }
    return column;
  }
  void Load(int imageRow);
  void Release();

  int wrapWidth = 0;  // 0: the composite's rows end; else their width, across which the image wraps

  std::unique_ptr<StreamingGrid> reader;
  std::unique_ptr<Real[]> ring[2];
  // The image row each ring slot holds, -1 for none.
  int slotRow[2] = {-1, -1};
  // The row the reader presents next.
  int readerRow = 0;
  // Image rows [firstShownRow, endShownRow) are the ones that are read.
  int firstShownRow = 0;
  int endShownRow = 0;
  // The reader is still to be moved onto a thread of its own (ReadAhead).
  bool readAhead = false;
};

template <class Real>
void PlacedImage<Real>::Open(const std::string& path, int atX, int atY) {
  fileName = path;
  x = atX;
  y = atY;
  int imageWidth = 0, imageHeight = 0;
  bool alpha = false;
  reader = OpenInputImage<Real>(path.c_str(), imageWidth, imageHeight, alpha);
  // The factory has said why (an extension it does not read, naming the file).
  if (!reader) FatalExit(1);
  if (imageWidth < 0 || imageHeight < 0)
    FatalError("Input image %s has no valid size: %d x %d\n", path.c_str(), imageWidth, imageHeight);
  width = imageWidth;
  height = imageHeight;
  hasAlpha = alpha;
  readerRow = 0;
  firstShownRow = 0;
  endShownRow = height;
}

template <class Real>
void PlacedImage<Real>::ClipTo(int compositeWidth, int compositeHeight) {
  // 64-bit: positions near the integer limits must not wrap.
  long long left = x, top = y;
  bool besideComposite = width == 0 || (wrapWidth == 0 && (left >= compositeWidth || left + width <= 0));
  long long first = std::max(0LL, -top);
  long long end = std::min<long long>(height, compositeHeight - top);
  if (besideComposite || end <= first) first = end = 0;
  firstShownRow = static_cast<int>(first);
  endShownRow = static_cast<int>(end);
  // An image the composite never shows is never read.
  if (endShownRow == 0) reader.reset();
}

template <class Real>
void PlacedImage<Real>::StepToRow(int r) {
  long long current = static_cast<long long>(r) - y;
  if (current >= endShownRow) {
    Release();
    return;
  }
  if (readAhead && current + 1 + ReadAheadRows::kRowsAhead >= firstShownRow) {
    // No row has been read yet: the first is read at the latest at current + 1.
    ReadAheadRows::Wrap(reader, endShownRow);
    readAhead = false;
  }
  for (long long j = current; j <= current + 1; j++)
    if (j >= firstShownRow && j < endShownRow && slotRow[j & 1] != j) Load(static_cast<int>(j));
}

template <class Real>
void PlacedImage<Real>::Load(int imageRow) {
  if (!reader || imageRow < readerRow) FatalError("Rows of %s requested out of order: %d\n", fileName.c_str(), imageRow);
  // The colour planes, and the coverage plane after them when the image has alpha.
  const size_t rowValues = (hasAlpha ? 4 : 3) * static_cast<size_t>(width);
  if (!ring[0]) {
    for (auto& slot : ring) {
      slot.reset(new (std::nothrow) Real[std::max<size_t>(rowValues, 1)]);
      if (!slot) FatalError("Failed to allocate rows of %s\n", fileName.c_str());
    }
  }
  while (readerRow < imageRow) {
    reader->advance();
    readerRow++;
  }
  // The reader's row is planar: the colour planes of `width` values, then alpha.
  memcpy(ring[imageRow & 1].get(), (*reader)[readerRow], rowValues * sizeof(Real));
  slotRow[imageRow & 1] = imageRow;
  reader->advance();
  readerRow++;
  if (readerRow >= endShownRow) reader.reset();
}

template <class Real>
void PlacedImage<Real>::Release() {
  reader.reset();
  ring[0].reset();
  ring[1].reset();
  slotRow[0] = slotRow[1] = -1;
}

template <class Real>
typename PlacedImage<Real>::Color PlacedImage<Real>::Pixel(int px, int py) const {
  if (!Covers(px, py)) return outside;
  const int row = static_cast<int>(static_cast<long long>(py) - y);
  const int slot = row & 1;
  if (slotRow[slot] != row) return outside;
  const Real* values = ring[slot].get();
  const size_t column = static_cast<size_t>(ImageColumn(px));
  const size_t plane = static_cast<size_t>(width);
  return Color{values[column], values[column + plane], values[column + 2 * plane]};
}

template <class Real>
const Real* PlacedImage<Real>::Row(int py) const {
  const long long row = static_cast<long long>(py) - y;
  if (row < 0 || row >= height) return nullptr;
  const int slot = static_cast<int>(row & 1);
  return slotRow[slot] == row ? ring[slot].get() : nullptr;
}

template <class Real>
bool PlacedImage<Real>::Transparent(int px, int py) const {
  if (!hasAlpha || !Covers(px, py)) return false;
  const int row = static_cast<int>(static_cast<long long>(py) - y);
  const int slot = row & 1;
  if (slotRow[slot] != row) return false;
  const size_t column = static_cast<size_t>(ImageColumn(px));
  return ring[slot][column + 3 * static_cast<size_t>(width)] <= 0;
}
