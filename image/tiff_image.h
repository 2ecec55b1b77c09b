// TIFF files through libtiff: the strip writer of 8-bit, 16-bit or float RGB, the reader of grey, RGB and RGBA files, and their triples.
#pragma once

#include <cstdint>
#include <type_traits>

#include "image/image_placement.h"
#include "image/read_image_stream.h"
#include "image/write_image_stream.h"

// How a TIFF file stores its samples, as far as the streams need to know before they open it.
enum class TIFFSampleKind { kUnsigned8, kUnsigned16, kFloat32 };
struct TIFFSampleLayout {
  TIFFSampleKind kind = TIFFSampleKind::kUnsigned8;
  bool hasAlpha = false;
};

// Reads the first image's header of the TIFF file at `path`. A file that is not a TIFF of grey,
// RGB or RGBA samples of 8 or 16 bits or 32-bit float ends the process with one line naming it.
TIFFSampleLayout ProbeTIFFFile(const char* path);

// The position tags (XPOSITION/YPOSITION, in resolution units, times the resolution) and the
// canvas size tags stitchers write (PIXAR_IMAGEFULLWIDTH/LENGTH), where the file has them.
ImagePlacement ReadTIFFPlacement(const char* path);

// Reader triple for Sample = unsigned char, uint16_t or float and HasAlpha, which must be the file's.
// Rows are width pixels of three samples, or four when the file has alpha: red, green, blue
// (grey repeated) and alpha as coverage; associated (premultiplied) colours are divided by their
// alpha. Float samples are scaled from the file's 0..1 to the working range 0..255. Strips are
// decoded row by row, tiles one row of tiles at a time. Every failure libtiff reports ends the
// process with one line naming the file and libtiff's reason; warnings print one line and go on.
template <class Sample, bool HasAlpha>
void* TIFFInitRead(const char* path, int* width, int* height);
template <class Sample>
void TIFFReadRow(Sample* row, void* handle);
void TIFFFinalizeRead(void* handle);

// Writer choices, carried to the init step in the writer's `quality` slot (TIFFWriteParameters).
enum class TIFFCompression { kDefault, kNone, kLZW, kDeflate };
int TIFFWriteParameters(TIFFCompression compression, bool bigTIFF, bool alpha = false);
// 4 for parameters that ask for alpha, else 3.
int TIFFWriteChannels(int parameters);
// Whether a file of these rows could pass the 4 GiB that classic TIFF addresses, in the worst case
// of its compression (kNone, kLZW or kDeflate; not kDefault).
bool TIFFNeedsBigTIFF(uint32_t width, uint32_t height, int channels, int sampleBytes, TIFFCompression compression);

// Writer triple for Sample = unsigned char, uint16_t or float: RGB, or RGBA with unassociated
// alpha when the parameters ask for it, in strips. The default
// compression is LZW with horizontal differencing for integer samples and none for float; the
// file is BigTIFF when asked for or when it could exceed 4 GiB. Float rows are stored divided by
// 255 (the working range as 0..1), in place. The file is written under a temporary name and
// appears at `path` only when TIFFFinalizeWrite completes it.
template <class Sample>
void* TIFFInitWrite(const char* path, int width, int height, int parameters);
template <class Sample>
void TIFFWriteRow(Sample* row, void* handle);
void TIFFFinalizeWrite(void* handle);

// The TIFF writer, only for Real = float; `parameters` from TIFFWriteParameters.
template <class Real, class Sample>
class TIFFWImageStream : public WriteImageStream<Sample, Real> {
 public:
  TIFFWImageStream(const char* path, int width, int height, int parameters)
      : WriteImageStream<Sample, Real>(TIFFInitWrite<Sample>, TIFFWriteRow<Sample>, TIFFFinalizeWrite, path, width,
                                       height, parameters, TIFFWriteChannels(parameters)) {}
  TIFFWImageStream(const char* path, int paddedWidth, int paddedHeight, int width, int height, int parameters)
      : WriteImageStream<Sample, Real>(TIFFInitWrite<Sample>, TIFFWriteRow<Sample>, TIFFFinalizeWrite, path,
                                       paddedWidth, paddedHeight, width, height, parameters,
                                       TIFFWriteChannels(parameters)) {}
};

// The TIFF reader, for Real = int and Real = float, of the kind and alpha ProbeTIFFFile reported.
template <class Real, class Sample, bool HasAlpha>
class TIFFRImageStream : public ReadImageStream<Sample, Real> {
 public:
  TIFFRImageStream(const char* path, int* width, int* height)
      : ReadImageStream<Sample, Real>(TIFFInitRead<Sample, HasAlpha>, TIFFReadRow<Sample>, TIFFFinalizeRead, path,
                                      width, height, HasAlpha) {}
};
