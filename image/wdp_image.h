// HD Photo (JPEG XR) image streams: the half-float writer and reader and the format's function triples.
#pragma once

#include <Imath/half.h>

#include "image/read_image_stream.h"
#include "image/write_image_stream.h"

// Writer triple. Rows are 3·width interleaved half values in the 0..255 working range; they are
// stored divided by 255. `quality` is ignored: the file is always coded losslessly.
void* WDPInitWrite(const char* path, int width, int height, int quality);
void WDPWriteRow(half* row, void* handle);  // rescales `row` in place
void WDPFinalizeWrite(void* handle);

// Reader triple. Rows come out as 3·width interleaved half values, the file's samples times 255.
void* WDPInitRead(const char* path, int* width, int* height);
void WDPReadRow(half* row, void* handle);
void WDPFinalizeRead(void* handle);

// The HD Photo writer; only Real = float exists.
template <class Real>
class WDPWImageStream : public WriteImageStream<half, float> {
 public:
  WDPWImageStream(const char* path, int width, int height, int quality)
      : WriteImageStream<half, float>(WDPInitWrite, WDPWriteRow, WDPFinalizeWrite, path, width, height, quality) {}
  WDPWImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int quality)
      : WriteImageStream<half, float>(WDPInitWrite, WDPWriteRow, WDPFinalizeWrite, path, paddedWidth, paddedHeight,
                                      width, height, quality) {}
};

// The HD Photo reader, for Real = int and Real = float.
template <class Real>
class WDPRImageStream : public ReadImageStream<half, Real> {
 public:
  WDPRImageStream(const char* path, int* width, int* height)
      : ReadImageStream<half, Real>(WDPInitRead, WDPReadRow, WDPFinalizeRead, path, width, height, false) {}
  WDPRImageStream(const char* path, int& width, int& height) : WDPRImageStream(path, &width, &height) {}
};
