// The two factories that pick an image writer or reader by the extension of a file name.
#pragma once

#include <memory>
#include <string>

#include "grid/streaming_grid.h"
#include "image/image_placement.h"

// A new writer of width x height for `path`, chosen by its extension without regard to case
// (jpg, jpeg, wdp, bmp, png, tif, tiff, int, int16, half, float, double). Any other extension
// prints "Unsupported output file extension: %s in %s (supported: %s)\n" with the extension, the
// path and SupportedOutputExtensions(), and returns none.
std::unique_ptr<StreamingGrid> OpenOutputImage(int quality, const char* path, int width, int height);

// How an output image stores its samples, for formats that offer more than one depth.
enum class OutputDepth { kFormatDefault, k8Bit, k16Bit, kFloat };

// The choices of an output image beyond its size. Each applies to the formats that have it;
// asking a format for one it does not have is refused.
struct OutputImageOptions {
  int quality = 100;                                // lossy formats: 1..100
  OutputDepth depth = OutputDepth::kFormatDefault;  // 8 bits where a format offers several
  std::string compression;                          // lossless formats that offer a choice: none, lzw, deflate
  bool bigFile = false;                             // 64-bit file offsets even below 4 GiB, where a format has them
  bool alpha = false;  // a fourth plane, alpha as coverage 0..255, where a format stores it (rowSize grows by a plane)
};

// "8", "16" or "float" as a depth; false for anything else.
bool ParseOutputDepth(const std::string& text, OutputDepth& depth);

// The depth that keeps every sample of the image file at `path`: k16Bit for 16-bit integers,
// kFloat for floating point, k8Bit for the rest (8 bits or fewer, and formats of one depth). A
// tif or tiff file that cannot be read ends the process with a message naming it.
OutputDepth StoredSampleDepth(const char* path);

// The depth an output at `path` is written at when `wanted` is asked for and nothing must be
// refused: `wanted` where the format offers it, else the deepest it offers below it (png stores
// float as 16 bits), else the format's default.
OutputDepth StorableDepth(const char* path, OutputDepth wanted);

// As above, with the options; a choice the format does not offer prints one line and returns none.
std::unique_ptr<StreamingGrid> OpenOutputImage(const OutputImageOptions& options, const char* path, int width,
                                               int height);

// Whether the writer `path` and `options` choose stores single- or double-precision floating
// point (float and double raw files, float TIFF) rather than whole numbers of 8 or 16 bits or
// half-precision floats (half raw files, HD Photo).
bool OutputKeepsSinglePrecision(const OutputImageOptions& options, const char* path);

// A writer that takes rows of paddedWidth pixels for paddedHeight rows and keeps the top-left
// width x height, for the formats that have one (not int, int16 and double, which say that they
// are written in-core only); otherwise prints "Unknown file extension: %s in %s (supported
// out-of-core: %s)\n" and returns none.
std::unique_ptr<StreamingGrid> OpenPaddedOutputImage(const OutputImageOptions& options, const char* path,
                                                     int paddedWidth, int paddedHeight, int width, int height);

// A writer like OpenOutputImage's whose rows carry a fourth plane, alpha from 0 to 255, for the
// formats that store alpha (png at 8 and 16 bits, tif and tiff at every depth); none, without a
// message, for every other extension or depth.
std::unique_ptr<StreamingGrid> OpenOutputImageWithAlpha(const OutputImageOptions& options, const char* path,
                                                        int width, int height);

// A new reader of `path` (Real = int or float), chosen by its extension without regard to case
// (jpeg, jpg, wdp, png, tif, tiff, int, int16, half, float, double), with the image size and
// whether rows carry a fourth (alpha) plane. Any other extension prints "Unsupported input file
// extension: %s in %s (supported: %s)\n" and returns none, leaving the three out-values untouched.
//  - Float rows are the working range 0..255: 16-bit samples are divided by 257, float samples
//    of image formats (0..1) multiplied by 255. Int rows carry the file's own numbers, as label
//    images need: 16-bit values as they are, palette images their palette indices.
//  - The alpha plane is coverage: 0 transparent, 255 (65535 in int rows of 16-bit files) opaque.
template <class Real>
std::unique_ptr<StreamingGrid> OpenInputImage(const char* path, int& width, int& height, bool& hasAlpha);

// Where the file at `path` says it lies on a canvas, for formats that record it (tif, tiff);
// none for the others. A damaged file ends the process with a message naming it.
ImagePlacement ReadImagePlacement(const char* path);

// The extensions the two factories accept, in the order they try them, as "jpg, jpeg, ...": for
// messages that must say what would have worked.
std::string SupportedOutputExtensions();
std::string SupportedInputExtensions();
