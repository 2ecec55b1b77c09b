// PNG files: the RGB, RGBA and grey writers of 8 and 16 bits, the reader of every PNG as RGBA of 8 or 16 bits, and their function triples.
#pragma once

#include <cstdint>
#include <type_traits>

#include "image/read_image_stream.h"
#include "image/write_image_stream.h"

// Writer triples: RGB, not interlaced, 8 bits (Sample = unsigned char) or 16 bits (uint16_t) per
// sample. Rows are width pixels of three samples, channel 0 first. `quality` is ignored.
void* PNGInitWrite(const char* path, int width, int height, int quality);
void PNGWriteRow(unsigned char* row, void* handle);
void* PNGInitWrite16(const char* path, int width, int height, int quality);
void PNGWriteRow16(uint16_t* row, void* handle);
void PNGFinalizeWrite(void* handle);
// The same with a fourth sample of alpha per pixel (RGBA), written by PNGWriteRow / PNGWriteRow16.
void* PNGInitWriteAlpha(const char* path, int width, int height, int quality);
void* PNGInitWriteAlpha16(const char* path, int width, int height, int quality);
// The same with one sample of grey per pixel.
void* PNGInitWriteGrey(const char* path, int width, int height, int quality);
void* PNGInitWriteGrey16(const char* path, int width, int height, int quality);

// Reader triples. Rows are width pixels of four samples: red, green, blue and the file's alpha as
// coverage (the largest value, fully covered, where the file has none). Grey images are expanded
// to RGB and images of 1, 2 or 4 bits to 8. A colour reader expands a palette image to its colours;
// an index reader (for label images) gives the palette index in the three colour samples instead.
// The 8-bit triple reads files of up to 8 bits per sample, the 16-bit triple files of 16 bits.
// Interlaced files are decoded whole when opened, the one case that holds the image in memory.
void* PNGInitRead(const char* path, int* width, int* height);
void* PNGInitReadIndexed(const char* path, int* width, int* height);
void PNGReadRow(unsigned char* row, void* handle);
void* PNGInitRead16(const char* path, int* width, int* height);
void PNGReadRow16(uint16_t* row, void* handle);
void PNGFinalizeRead(void* handle);

// The bit depth a PNG file's header names (1, 2, 4, 8 or 16), or 8 when the header cannot be read
// (the reader then reports the damage).
int PNGFileBitDepth(const char* path);

// The PNG writer of 8-bit (Sample = unsigned char) or 16-bit (uint16_t) samples; only Real = float.
template <class Real, class Sample = unsigned char>
class PNGWImageStream : public WriteImageStream<Sample, Real> {
  static constexpr bool kWide = std::is_same_v<Sample, uint16_t>;
  using Base = WriteImageStream<Sample, Real>;

 public:
  PNGWImageStream(const char* path, int width, int height, int quality)
      : Base(InitFn(), RowFn(), PNGFinalizeWrite, path, width, height, quality) {}
  PNGWImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int quality)
      : Base(InitFn(), RowFn(), PNGFinalizeWrite, path, paddedWidth, paddedHeight, width, height, quality) {}

 private:
  static typename Base::InitFunction InitFn() {
    if constexpr (kWide) return PNGInitWrite16;
    else return PNGInitWrite;
  }
  static typename Base::RowFunction RowFn() {
    if constexpr (kWide) return PNGWriteRow16;
    else return PNGWriteRow;
  }
};

// The PNG writer of RGBA, 8-bit (Sample = unsigned char) or 16-bit (uint16_t): rows of four
// planes, the fourth alpha from 0 to 255 like the colours.
template <class Real, class Sample = unsigned char>
class PNGAlphaWImageStream : public WriteImageStream<Sample, Real> {
  static constexpr bool kWide = std::is_same_v<Sample, uint16_t>;
  using Base = WriteImageStream<Sample, Real>;

 public:
  PNGAlphaWImageStream(const char* path, int width, int height, int quality)
      : Base(kWide ? PNGInitWriteAlpha16 : PNGInitWriteAlpha, RowFn(), PNGFinalizeWrite, path, width, height, width,
             height, quality, 4) {}

 private:
  static typename Base::RowFunction RowFn() {
    if constexpr (kWide) return PNGWriteRow16;
    else return PNGWriteRow;
  }
};

// The PNG reader, for Real = int (palette images give their indices) and Real = float (palette
// images give their colours), of 8-bit (Sample = unsigned char) or 16-bit (uint16_t) samples.
template <class Real, class Sample = unsigned char>
class PNGRImageStream : public ReadImageStream<Sample, Real> {
  static constexpr bool kWide = std::is_same_v<Sample, uint16_t>;
  using Base = ReadImageStream<Sample, Real>;

 public:
  PNGRImageStream(const char* path, int* width, int* height)
      : Base(InitFn(), RowFn(), PNGFinalizeRead, path, width, height, true) {}
  PNGRImageStream(const char* path, int& width, int& height) : PNGRImageStream(path, &width, &height) {}

 private:
  static typename Base::InitFunction InitFn() {
    if constexpr (kWide) return PNGInitRead16;
    else if constexpr (std::is_same_v<Real, int>) return PNGInitReadIndexed;
    else return PNGInitRead;
  }
  static typename Base::RowFunction RowFn() {
    if constexpr (kWide) return PNGReadRow16;
    else return PNGReadRow;
  }
};
