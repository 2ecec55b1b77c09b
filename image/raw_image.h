// Raw typed image files: a little-endian width and height, then the rows as interleaved samples of one type.
#pragma once

#include <Imath/half.h>

#include "image/read_image_stream.h"
#include "image/write_image_stream.h"

// Writer triple. The file is written under a temporary name and appears at `path` only when
// RawFinalize completes it. `quality` is ignored.
void* RawInitWrite(const char* path, int width, int height, int quality);
template <class Sample>
void RawWriteRow(Sample* row, void* handle);
// Completes a written file, or closes a read one, and frees the handle.
void RawFinalize(void* handle);

// Reader triple. The header's size must be positive and the file long enough to hold it;
// otherwise the process ends with a message naming the file.
template <class Sample>
void* RawInitRead(const char* path, int* width, int* height);
template <class Sample>
void RawReadRow(Sample* row, void* handle);

// Raw writers: WImageStream<float, Sample> for Sample int, short, half, float, double.
template <class Real, class Sample>
class WImageStream : public WriteImageStream<Sample, Real> {
 public:
  WImageStream(const char* path, int width, int height, int quality)
      : WriteImageStream<Sample, Real>(RawInitWrite, RawWriteRow<Sample>, RawFinalize, path, width, height,
                                       quality) {}
  WImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int quality)
      : WriteImageStream<Sample, Real>(RawInitWrite, RawWriteRow<Sample>, RawFinalize, path, paddedWidth,
                                       paddedHeight, width, height, quality) {}
};

// Raw readers: RImageStream<Real, Sample> for Real int or float.
template <class Real, class Sample>
class RImageStream : public ReadImageStream<Sample, Real> {
 public:
  RImageStream(const char* path, int* width, int* height)
      : ReadImageStream<Sample, Real>(RawInitRead<Sample>, RawReadRow<Sample>, RawFinalize, path, width, height,
                                      false) {}
  RImageStream(const char* path, int& width, int& height) : RImageStream(path, &width, &height) {}
};
