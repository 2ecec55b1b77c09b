// The 24-bit BMP writer and its function triple.
#pragma once

#include "image/write_image_stream.h"

// Writer triple. Rows are width pixels of three bytes, channel 0 (red) first; BMPWriteRow
// reorders them in place to the blue, green, red order of the file. `quality` is ignored.
void* BMPInitWrite(const char* path, int width, int height, int quality);
void BMPWriteRow(unsigned char* row, void* handle);
void BMPFinalizeWrite(void* handle);

// The BMP writer; only Real = float exists.
template <class Real>
class BMPWImageStream : public WriteImageStream<unsigned char, Real> {
 public:
  BMPWImageStream(const char* path, int width, int height, int quality)
      : WriteImageStream<unsigned char, Real>(BMPInitWrite, BMPWriteRow, BMPFinalizeWrite, path, width, height,
                                              quality) {}
  BMPWImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int quality)
      : WriteImageStream<unsigned char, Real>(BMPInitWrite, BMPWriteRow, BMPFinalizeWrite, path, paddedWidth,
                                              paddedHeight, width, height, quality) {}
};
