// The two factories that pick an image writer or reader by the extension of a file name.
#include "image/image_factory.h"

#include <Imath/half.h>

#include <cstdio>
#include <string>

#include "image/bmp_image.h"
#include "image/jpeg_image.h"
#include "image/png_image.h"
#include "image/raw_image.h"
#include "image/sample_types.h"
#include "support/file_extension.h"

#if __has_include("image/wdp_image.h")
#include "image/wdp_image.h"
#define HAVE_WDP_IMAGE 1
#endif

std::unique_ptr<StreamingGrid> OpenOutputImage(int quality, const char* path, int width, int height) {
  std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  if (is("jpg") || is("jpeg")) return std::make_unique<JPEGWImageStream<float>>(path, width, height, quality);
#ifdef HAVE_WDP_IMAGE
  if (is("wdp")) return std::make_unique<WDPWImageStream<float>>(path, width, height, quality);
#endif
  if (is("bmp")) return std::make_unique<BMPWImageStream<float>>(path, width, height, quality);
  if (is("png")) return std::make_unique<PNGWImageStream<float>>(path, width, height, quality);
  std::unique_ptr<StreamingGrid> raw;
  if (VisitSampleType(extension, [&](auto sample) {
        raw = std::make_unique<WImageStream<float, typename decltype(sample)::Type>>(path, width, height, quality);
      }))
    return raw;
  fprintf(stderr, "Unsupported output file extension: %s\n", extension.c_str());
  return nullptr;
}

std::unique_ptr<StreamingGrid> OpenSolveOutputImage(int quality, const char* path, int solveWidth, int solveHeight,
                                                    int width, int height) {
  std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  const int Sw = solveWidth, Sh = solveHeight, W = width, H = height;
  if (is("bmp")) return std::make_unique<BMPWImageStream<float>>(path, Sw, Sh, W, H, 0);
  if (is("png")) return std::make_unique<PNGWImageStream<float>>(path, Sw, Sh, W, H, 0);
  if (is("jpg") || is("jpeg")) return std::make_unique<JPEGWImageStream<float>>(path, Sw, Sh, W, H, quality);
  if (is("float")) return std::make_unique<WImageStream<float, float>>(path, Sw, Sh, W, H, 0);
  if (is("half")) return std::make_unique<WImageStream<float, half>>(path, Sw, Sh, W, H, 0);
#ifdef HAVE_WDP_IMAGE
  if (is("wdp")) return std::make_unique<WDPWImageStream<float>>(path, Sw, Sh, W, H, 0);
#endif
  fprintf(stderr, "Unknown file extension: %s\n", extension.c_str());
  return nullptr;
}

template <class Real>
std::unique_ptr<StreamingGrid> OpenInputImage(const char* path, int& width, int& height, bool& hasAlpha) {
  std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  std::unique_ptr<StreamingGrid> reader;
  bool alpha = false;
  if (is("jpeg") || is("jpg")) {
    reader = std::make_unique<JPEGRImageStream<Real>>(path, &width, &height);
#ifdef HAVE_WDP_IMAGE
  } else if (is("wdp")) {
    reader = std::make_unique<WDPRImageStream<Real>>(path, &width, &height);
#endif
  } else if (is("png")) {
    reader = std::make_unique<PNGRImageStream<Real>>(path, &width, &height);
    alpha = true;
  } else if (VisitSampleType(extension, [&](auto sample) {
               reader = std::make_unique<RImageStream<Real, typename decltype(sample)::Type>>(path, &width, &height);
             })) {
  } else {
    fprintf(stderr, "Unsupported input file extension: %s\n", extension.c_str());
    return nullptr;
  }
  hasAlpha = alpha;
  return reader;
}

template std::unique_ptr<StreamingGrid> OpenInputImage<int>(const char*, int&, int&, bool&);
template std::unique_ptr<StreamingGrid> OpenInputImage<float>(const char*, int&, int&, bool&);
