// PNG files: the 8-bit RGB writer, the reader of any 8-bit PNG as RGBA, and their function triples.
#pragma once

#include "image/read_image_stream.h"
#include "image/write_image_stream.h"

// Writer triple: 8-bit RGB, not interlaced. Rows are width pixels of three bytes, channel 0 first.
// `quality` is ignored.
void* PNGInitWrite(const char* path, int width, int height, int quality);
void PNGWriteRow(unsigned char* row, void* handle);
void PNGFinalizeWrite(void* handle);

// Reader triple. Rows are width pixels of four bytes: red, green, blue and the file's alpha, or
// 0 where the file has none. Grey and palette images are expanded to RGB. Interlaced files are
// decoded whole when opened, the one case that holds the image in memory.
void* PNGInitRead(const char* path, int* width, int* height);
void PNGReadRow(unsigned char* row, void* handle);
void PNGFinalizeRead(void* handle);

// The PNG writer; only Real = float exists.
template <class Real>
class PNGWImageStream : public WriteImageStream<unsigned char, Real> {
 public:
  PNGWImageStream(const char* path, int width, int height, int quality)
      : WriteImageStream<unsigned char, Real>(PNGInitWrite, PNGWriteRow, PNGFinalizeWrite, path, width, height,
                                              quality) {}
  PNGWImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int quality)
      : WriteImageStream<unsigned char, Real>(PNGInitWrite, PNGWriteRow, PNGFinalizeWrite, path, paddedWidth,
                                              paddedHeight, width, height, quality) {}
};

// The PNG reader, for Real = int and Real = float; the only reader with an alpha plane.
template <class Real>
class PNGRImageStream : public ReadImageStream<unsigned char, Real> {
 public:
  PNGRImageStream(const char* path, int* width, int* height)
      : ReadImageStream<unsigned char, Real>(PNGInitRead, PNGReadRow, PNGFinalizeRead, path, width, height,
                                             true) {}
  PNGRImageStream(const char* path, int& width, int& height) : PNGRImageStream(path, &width, &height) {}
};
