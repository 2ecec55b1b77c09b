// The two factories that pick an image writer or reader by the extension of a file name.
#include "image/image_factory.h"

#include <Imath/half.h>

#include <cstdio>
#include <string>

#include "image/bmp_image.h"
#include "image/jpeg_image.h"
#include "image/png_image.h"
#include "image/raw_image.h"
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
  if (is("int")) return std::make_unique<WImageStream<float, int>>(path, width, height, quality);
  if (is("int16")) return std::make_unique<WImageStream<float, short>>(path, width, height, quality);
  if (is("half")) return std::make_unique<WImageStream<float, half>>(path, width, height, quality);
  if (is("float")) return std::make_unique<WImageStream<float, float>>(path, width, height, quality);
  if (is("double")) return std::make_unique<WImageStream<float, double>>(path, width, height, quality);
  fprintf(stderr, "Unsupported output file extension: %s\n", extension.c_str());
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
  } else if (is("int")) {
    reader = std::make_unique<RImageStream<Real, int>>(path, &width, &height);
  } else if (is("int16")) {
    reader = std::make_unique<RImageStream<Real, short>>(path, &width, &height);
  } else if (is("half")) {
    reader = std::make_unique<RImageStream<Real, half>>(path, &width, &height);
  } else if (is("float")) {
    reader = std::make_unique<RImageStream<Real, float>>(path, &width, &height);
  } else if (is("double")) {
    reader = std::make_unique<RImageStream<Real, double>>(path, &width, &height);
  } else {
    fprintf(stderr, "Unsupported input file extension: %s\n", extension.c_str());
    return nullptr;
  }
  hasAlpha = alpha;
  return reader;
}

template std::unique_ptr<StreamingGrid> OpenInputImage<int>(const char*, int&, int&, bool&);
template std::unique_ptr<StreamingGrid> OpenInputImage<float>(const char*, int&, int&, bool&);
