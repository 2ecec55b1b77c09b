// JPEG files through libjpeg: the 8-bit RGB writer, the three-component reader and their function triples.
#pragma once

#include "image/read_image_stream.h"
#include "image/write_image_stream.h"

// Writer triple. Rows are width pixels of three bytes, channel 0 first; `quality` is libjpeg's
// quality setting with baseline quantisation tables.
void* JPEGInitWrite(const char* path, int width, int height, int quality);
void JPEGWriteRow(unsigned char* row, void* handle);
void JPEGFinalizeWrite(void* handle);

// Reader triple. Only images that decode to three components are read; any other returns no
// handle after its message, as does a file that libjpeg cannot start to decode. Data that
// libjpeg finds corrupt or truncated, at any point, ends the process with a message naming the file.
void* JPEGInitRead(const char* path, int* width, int* height);
void JPEGReadRow(unsigned char* row, void* handle);
void JPEGFinalizeRead(void* handle);

// The JPEG writer; only Real = float exists.
template <class Real>
class JPEGWImageStream : public WriteImageStream<unsigned char, Real> {
 public:
  JPEGWImageStream(const char* path, int width, int height, int quality)
      : WriteImageStream<unsigned char, Real>(JPEGInitWrite, JPEGWriteRow, JPEGFinalizeWrite, path, width, height,
                                              quality) {}
  JPEGWImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int quality)
      : WriteImageStream<unsigned char, Real>(JPEGInitWrite, JPEGWriteRow, JPEGFinalizeWrite, path, paddedWidth,
                                              paddedHeight, width, height, quality) {}
};

// The JPEG reader, for Real = int and Real = float.
template <class Real>
class JPEGRImageStream : public ReadImageStream<unsigned char, Real> {
 public:
  JPEGRImageStream(const char* path, int* width, int* height)
      : ReadImageStream<unsigned char, Real>(JPEGInitRead, JPEGReadRow, JPEGFinalizeRead, path, width, height,
                                             false) {}
  JPEGRImageStream(const char* path, int& width, int& height) : JPEGRImageStream(path, &width, &height) {}
};
