// The two factories that pick an image writer or reader by the extension of a file name.
#include "image/image_factory.h"

#include <Imath/half.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/bmp_image.h"
#include "image/jpeg_image.h"
#include "image/png_image.h"
#include "image/raw_image.h"
#include "support/file_extension.h"

#if __has_include("image/wdp_image.h")
#include "image/wdp_image.h"
#define HAVE_WDP_IMAGE 1
#endif

namespace {

struct OutputFormat {
  const char* extension;
  std::unique_ptr<StreamingGrid> (*open)(const char* path, int width, int height, int quality);
};

template <class Stream>
std::unique_ptr<StreamingGrid> OpenWriter(const char* path, int width, int height, int quality) {
  return std::make_unique<Stream>(path, width, height, quality);
}

// In the order of the comparisons: the first extension that matches picks the writer.
const std::vector<OutputFormat>& OutputFormats() {
  static const std::vector<OutputFormat> formats = {
      {"jpg", OpenWriter<JPEGWImageStream<float>>},
      {"jpeg", OpenWriter<JPEGWImageStream<float>>},
#ifdef HAVE_WDP_IMAGE
      {"wdp", OpenWriter<WDPWImageStream<float>>},
#endif
      {"bmp", OpenWriter<BMPWImageStream<float>>},
      {"png", OpenWriter<PNGWImageStream<float>>},
      {"int", OpenWriter<WImageStream<float, int>>},
      {"int16", OpenWriter<WImageStream<float, short>>},
      {"half", OpenWriter<WImageStream<float, half>>},
      {"float", OpenWriter<WImageStream<float, float>>},
      {"double", OpenWriter<WImageStream<float, double>>},
  };
  return formats;
}

template <class Real>
struct InputFormat {
  const char* extension;
  bool hasAlpha;  // rows carry a fourth plane
  std::unique_ptr<StreamingGrid> (*open)(const char* path, int* width, int* height);
};

template <class Stream>
std::unique_ptr<StreamingGrid> OpenReader(const char* path, int* width, int* height) {
  return std::make_unique<Stream>(path, width, height);
}

template <class Real>
const std::vector<InputFormat<Real>>& InputFormats() {
  static const std::vector<InputFormat<Real>> formats = {
      {"jpeg", false, OpenReader<JPEGRImageStream<Real>>},
      {"jpg", false, OpenReader<JPEGRImageStream<Real>>},
#ifdef HAVE_WDP_IMAGE
      {"wdp", false, OpenReader<WDPRImageStream<Real>>},
#endif
      {"png", true, OpenReader<PNGRImageStream<Real>>},
      {"int", false, OpenReader<RImageStream<Real, int>>},
      {"int16", false, OpenReader<RImageStream<Real, short>>},
      {"half", false, OpenReader<RImageStream<Real, half>>},
      {"float", false, OpenReader<RImageStream<Real, float>>},
      {"double", false, OpenReader<RImageStream<Real, double>>},
  };
  return formats;
}

template <class Format>
std::string JoinExtensions(const std::vector<Format>& formats) {
  std::string list;
  for (const Format& format : formats) list += (list.empty() ? "" : ", ") + std::string(format.extension);
  return list;
}

}  // namespace

std::string SupportedOutputExtensions() { return JoinExtensions(OutputFormats()); }

std::string SupportedInputExtensions() { return JoinExtensions(InputFormats<float>()); }

std::unique_ptr<StreamingGrid> OpenOutputImage(int quality, const char* path, int width, int height) {
  const std::string extension = GetFileExtension(path);
  for (const OutputFormat& format : OutputFormats())
    if (SameNoCase(extension, format.extension)) return format.open(path, width, height, quality);
  fprintf(stderr, "Unsupported output file extension: %s in %s (supported: %s)\n", extension.c_str(), path,
          SupportedOutputExtensions().c_str());
  return nullptr;
}

template <class Real>
std::unique_ptr<StreamingGrid> OpenInputImage(const char* path, int& width, int& height, bool& hasAlpha) {
  const std::string extension = GetFileExtension(path);
  for (const InputFormat<Real>& format : InputFormats<Real>()) {
    if (!SameNoCase(extension, format.extension)) continue;
    std::unique_ptr<StreamingGrid> reader = format.open(path, &width, &height);
    hasAlpha = format.hasAlpha;
    return reader;
  }
  fprintf(stderr, "Unsupported input file extension: %s in %s (supported: %s)\n", extension.c_str(), path,
          SupportedInputExtensions().c_str());
  return nullptr;
}

template std::unique_ptr<StreamingGrid> OpenInputImage<int>(const char*, int&, int&, bool&);
template std::unique_ptr<StreamingGrid> OpenInputImage<float>(const char*, int&, int&, bool&);
