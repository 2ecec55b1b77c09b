// The shape of a gradient file (rows of three-sample pixels) and the check of its length.
#pragma once

// The shape of one gradient file: rows of pixels of three samples each.
struct GradientShape {
  const char* path;
  int rows;
  int pixels;
  int sampleSize;
  int rowSize() const { return pixels * 3 * sampleSize; }
  long long bytes() const { return static_cast<long long>(rows) * rowSize(); }
};

// A gradient file written for another size or padding is the commonest mistake: its length gives
// it away. patchmeld pads a file to whole 512-byte sectors; a file written without the padding is
// fine too. Any other length, even one byte, is refused with one line naming the file and both
// lengths; a file that cannot be looked at passes (opening it reports it).
bool HasExpectedLength(const GradientShape& shape);
