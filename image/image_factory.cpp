// The two factories that pick an image writer or reader by the extension of a file name.
#include "image/image_factory.h"

#include <Imath/half.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/bmp_image.h"
#include "image/jpeg_image.h"
#include "image/png_image.h"
#include "image/raw_image.h"
#include "image/tiff_image.h"
#include "support/file_extension.h"

#if __has_include("image/wdp_image.h")
#include "image/wdp_image.h"
// Chooses image writers and readers by file extension and hands them out as StreamingGrid objects.
// Output requests meet in MakeWriter, which checks the options against what the format offers
// before it constructs a writer, so a refused request constructs none. Input requests go through
// OpenInputImage, which looks into PNG and TIFF files first because their sample type is a
// template parameter of the reader. An unsupported extension gives a line on standard error and a
// null pointer, except that the alpha variant returns null silently for formats it does not
// handle. The wdp branches exist only when their header is found at compile time.
#define HAVE_WDP_IMAGE 1
#endif

namespace {

// The extensions each factory accepts, in the order it tries them: the lists that messages give.
const char* const kOutputExtensions[] = {"jpg", "jpeg",
#ifdef HAVE_WDP_IMAGE
                                         "wdp",
#endif
                                         "bmp", "png", "tif", "tiff", "int", "int16", "half", "float", "double"};
// Leaves out int, int16 and double, which MakeWriter constructs only for unpadded output. The list
// feeds messages and does not steer the choice, so a change to MakeWriter's branches has to be
// repeated here by hand.
const char* const kPaddedOutputExtensions[] = {"jpg", "jpeg",
#ifdef HAVE_WDP_IMAGE
                                               "wdp",
#endif
                                               "bmp", "png", "tif", "tiff", "half", "float"};
// There is no bmp entry because OpenInputImage has no branch for it; BMP is an output format only.
const char* const kInputExtensions[] = {"jpeg", "jpg",
#ifdef HAVE_WDP_IMAGE
                                        "wdp",
#endif
                                        "png", "tif", "tiff", "int", "int16", "half", "float", "double"};

// Taking the array by reference lets the compiler deduce its length, which changes with
// HAVE_WDP_IMAGE.
template <size_t count>
std::string JoinExtensions(const char* const (&extensions)[count]) {
  std::string list;
  for (const char* extension : extensions) list += (list.empty() ? "" : ", ") + std::string(extension);
  return list;
}

// Used for the refusal message in Accepts, where kFormatDefault cannot arrive because that depth
// is accepted for every format.
const char* DepthName(OutputDepth depth) {
  switch (depth) {
    case OutputDepth::k8Bit: return "8";
    case OutputDepth::k16Bit: return "16";
    case OutputDepth::kFloat: return "float";
    default: return "default";
  }
}

// The writer options a format accepts, checked once for every format: false after one line
// naming what the format does not offer.
struct FormatChoices {
  // With all flags false a format takes only default depth, no compression choice, no alpha and no
  // big file form. MakeWriter fills the TIFF entry by position, so the order of these members
  // matters.
  bool depth8 = false, depth16 = false, depthFloat = false;
  bool compression = false, bigFile = false, alpha = false;
};

// Checks depth, compression, alpha and big file in that order and reports just the first one
// refused. Depth kFormatDefault passes even when no depth flag is set, which is how the raw
// formats are opened.
bool Accepts(const FormatChoices& format, const OutputImageOptions& options, const std::string& extension) {
  bool depthOffered = options.depth == OutputDepth::kFormatDefault ||
                      (options.depth == OutputDepth::k8Bit && format.depth8) ||
                      (options.depth == OutputDepth::k16Bit && format.depth16) ||
                      (options.depth == OutputDepth::kFloat && format.depthFloat);
  if (!depthOffered) {
    fprintf(stderr, "Output file extension %s does not store depth %s\n", extension.c_str(), DepthName(options.depth));
    return false;
  }
  if (!options.compression.empty() && !format.compression) {
    fprintf(stderr, "Output file extension %s has no compression choice\n", extension.c_str());
    return false;
  }
  if (options.alpha && !format.alpha) {
    fprintf(stderr, "Output file extension %s stores no alpha\n", extension.c_str());
    return false;
  }
  if (options.bigFile && !format.bigFile) {
    fprintf(stderr, "Output file extension %s has no 64-bit (big file) form\n", extension.c_str());
    return false;
  }
  return true;
}

// On failure `compression` is left unassigned, so the caller must test the result before using it.
// Empty text means that no choice was made and selects kDefault.
bool ParseCompression(const std::string& text, TIFFCompression& compression) {
  if (text.empty()) compression = TIFFCompression::kDefault;
  else if (SameNoCase(text, "none")) compression = TIFFCompression::kNone;
  else if (SameNoCase(text, "lzw")) compression = TIFFCompression::kLZW;
  else if (SameNoCase(text, "deflate")) compression = TIFFCompression::kDeflate;
  else {
    fprintf(stderr, "Unknown compression: %s (none, lzw or deflate)\n", text.c_str());
    return false;
  }
  return true;
}

// The one map from output extensions to writers. Every writer gets the padded sizes; `padded`
// leaves out the formats that have no padded form.
std::unique_ptr<StreamingGrid> MakeWriter(const OutputImageOptions& options, const char* path, int paddedWidth,
                                          int paddedHeight, int width, int height, bool padded) {
  const std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  // Unpadded callers pass the plain size twice, so Pw equals W and Ph equals H there, and one
  // constructor call serves both kinds of output.
  const int Pw = paddedWidth, Ph = paddedHeight, W = width, H = height;
  const OutputDepth depth = options.depth;
  FormatChoices only8;
  only8.depth8 = true;
  // For formats whose extension alone settles the sample type: any explicit depth is refused, even
  // a matching one such as 16 for int16.
  const FormatChoices fixed;
  if (is("jpg") || is("jpeg")) {
    if (!Accepts(only8, options, extension)) return nullptr;
    return std::make_unique<JPEGWImageStream<float>>(path, Pw, Ph, W, H, options.quality);
  }
#ifdef HAVE_WDP_IMAGE
  if (is("wdp")) {
    if (!Accepts(fixed, options, extension)) return nullptr;
    return std::make_unique<WDPWImageStream<float>>(path, Pw, Ph, W, H, 0);
  }
#endif
  if (is("bmp")) {
    if (!Accepts(only8, options, extension)) return nullptr;
    return std::make_unique<BMPWImageStream<float>>(path, Pw, Ph, W, H, 0);
  }
  if (is("png")) {
    FormatChoices png = only8;
    png.depth16 = true;
    // The alpha writers below are constructed from W and H alone, so alpha is offered only when
    // there is no padding.
    png.alpha = !padded;
    if (!Accepts(png, options, extension)) return nullptr;
    // Alpha is tested before plain 16-bit depth; the other way round, a 16-bit request with alpha
    // would get the writer without alpha.
    if (options.alpha && depth == OutputDepth::k16Bit)
      return std::make_unique<PNGAlphaWImageStream<float, uint16_t>>(path, W, H, 0);
    if (options.alpha) return std::make_unique<PNGAlphaWImageStream<float>>(path, W, H, 0);
    if (depth == OutputDepth::k16Bit) return std::make_unique<PNGWImageStream<float, uint16_t>>(path, Pw, Ph, W, H, 0);
    return std::make_unique<PNGWImageStream<float>>(path, Pw, Ph, W, H, 0);
  }
  if (is("tif") || is("tiff")) {
    // By position: 8-bit, 16-bit and float depth, compression, big file, alpha.
    FormatChoices tiff = {true, true, true, true, true, true};
    TIFFCompression compression;
    // ParseCompression runs only after Accepts has passed, and a failure of either returns here,
    // so `compression` is set whenever the next line reads it.
    if (!Accepts(tiff, options, extension) || !ParseCompression(options.compression, compression)) return nullptr;
    // The TIFF choices travel packed in the one integer argument that carries the quality for JPEG
    // and 0 for the other writers.
    const int parameters = TIFFWriteParameters(compression, options.bigFile, options.alpha);
    if (depth == OutputDepth::k16Bit)
      return std::make_unique<TIFFWImageStream<float, uint16_t>>(path, Pw, Ph, W, H, parameters);
    if (depth == OutputDepth::kFloat)
      return std::make_unique<TIFFWImageStream<float, float>>(path, Pw, Ph, W, H, parameters);
    // Reached for both k8Bit and kFormatDefault, so a TIFF is 8-bit unless a depth is asked for.
    return std::make_unique<TIFFWImageStream<float, unsigned char>>(path, Pw, Ph, W, H, parameters);
  }
  const bool raw = is("int") || is("int16") || is("half") || is("float") || is("double");
  // Runs before the padded test, so a raw format with an unsupported option reports the option
  // first, even when its padded form does not exist either.
  if (raw && !Accepts(fixed, options, extension)) return nullptr;
  // These three are constructed without padded sizes. A padded request for one of them falls
  // through to the in-core message further down.
  if (!padded) {
    if (is("int")) return std::make_unique<WImageStream<float, int>>(path, W, H, 0);
    if (is("int16")) return std::make_unique<WImageStream<float, short>>(path, W, H, 0);
    if (is("double")) return std::make_unique<WImageStream<float, double>>(path, W, H, 0);
  }
  if (is("half")) return std::make_unique<WImageStream<float, half>>(path, Pw, Ph, W, H, 0);
  if (is("float")) return std::make_unique<WImageStream<float, float>>(path, Pw, Ph, W, H, 0);
  // An unpadded request gets here only with an unknown extension. A padded one may also name int,
  // int16 or double, which `raw` tells apart so that the message can say the type exists but not
  // in padded form.
  if (!padded) {
    fprintf(stderr, "Unsupported output file extension: %s in %s (supported: %s)\n", extension.c_str(), path,
            SupportedOutputExtensions().c_str());
  } else if (raw) {
    fprintf(stderr, "Output type %s is written in-core only (out-of-core outputs: %s): %s\n", extension.c_str(),
            JoinExtensions(kPaddedOutputExtensions).c_str(), path);
  } else {
    fprintf(stderr, "Unknown file extension: %s in %s (supported out-of-core: %s)\n", extension.c_str(), path,
            JoinExtensions(kPaddedOutputExtensions).c_str());
  }
  return nullptr;
}

// A TIFF reader of the sample kind and alpha the file's header names.
template <class Real>
std::unique_ptr<StreamingGrid> OpenTIFFReader(const char* path, int& width, int& height, bool& hasAlpha) {
  // Sample type and alpha are template parameters of the reader, so the header has to be probed
  // before a reader can be constructed on the same path.
  const TIFFSampleLayout layout = ProbeTIFFFile(path);
  hasAlpha = layout.hasAlpha;
  switch (layout.kind) {
    case TIFFSampleKind::kUnsigned16:
      if (layout.hasAlpha) return std::make_unique<TIFFRImageStream<Real, uint16_t, true>>(path, &width, &height);
      return std::make_unique<TIFFRImageStream<Real, uint16_t, false>>(path, &width, &height);
    case TIFFSampleKind::kFloat32:
      if (layout.hasAlpha) return std::make_unique<TIFFRImageStream<Real, float, true>>(path, &width, &height);
      return std::make_unique<TIFFRImageStream<Real, float, false>>(path, &width, &height);
    default:
      if (layout.hasAlpha) return std::make_unique<TIFFRImageStream<Real, unsigned char, true>>(path, &width, &height);
      return std::make_unique<TIFFRImageStream<Real, unsigned char, false>>(path, &width, &height);
  }
}

}  // namespace

std::string SupportedOutputExtensions() { return JoinExtensions(kOutputExtensions); }

std::string SupportedInputExtensions() { return JoinExtensions(kInputExtensions); }

// Returns false and leaves `depth` as it was for any other text, the empty string included;
// kFormatDefault cannot be requested by name.
bool ParseOutputDepth(const std::string& text, OutputDepth& depth) {
  if (text == "8") depth = OutputDepth::k8Bit;
  else if (text == "16") depth = OutputDepth::k16Bit;
  else if (SameNoCase(text, "float")) depth = OutputDepth::kFloat;
  else return false;
  return true;
}

OutputDepth StoredSampleDepth(const char* path) {
  const std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  // PNG bit depths other than 16 are all reported as 8.
  if (is("png")) return PNGFileBitDepth(path) == 16 ? OutputDepth::k16Bit : OutputDepth::k8Bit;
  if (is("tif") || is("tiff")) {
    switch (ProbeTIFFFile(path).kind) {
      case TIFFSampleKind::kUnsigned16: return OutputDepth::k16Bit;
      case TIFFSampleKind::kFloat32: return OutputDepth::kFloat;
      default: return OutputDepth::k8Bit;
    }
  }
  if (is("int16")) return OutputDepth::k16Bit;
  if (is("half") || is("float") || is("double")) return OutputDepth::kFloat;
  // Also the answer for extensions that no test above matches, unknown ones included.
  return OutputDepth::k8Bit;
}

// The result is always a depth that Accepts lets through for this extension: TIFF takes any, PNG
// has no float samples and gets 16 bits instead, and the rest get kFormatDefault. For example, a
// float source going to png is stored with 16 bits, and going to jpg with the format's own depth.
OutputDepth StorableDepth(const char* path, OutputDepth wanted) {
  const std::string extension = GetFileExtension(path);
  if (SameNoCase(extension, "tif") || SameNoCase(extension, "tiff")) return wanted;
  if (SameNoCase(extension, "png"))
    return wanted == OutputDepth::kFloat ? OutputDepth::k16Bit : wanted;
  return OutputDepth::kFormatDefault;
}

std::unique_ptr<StreamingGrid> OpenOutputImage(int quality, const char* path, int width, int height) {
  OutputImageOptions options;
  options.quality = quality;
  return OpenOutputImage(options, path, width, height);
}

std::unique_ptr<StreamingGrid> OpenOutputImage(const OutputImageOptions& options, const char* path, int width,
                                               int height) {
  return MakeWriter(options, path, width, height, width, height, false);
}

// Has to agree with the writers MakeWriter picks. A TIFF counts only with depth kFloat, since its
// default is 8-bit, and half does not count because its samples are narrower than a float.
bool OutputKeepsSinglePrecision(const OutputImageOptions& options, const char* path) {
  const std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  if (is("tif") || is("tiff")) return options.depth == OutputDepth::kFloat;
  return is("float") || is("double");
}

std::unique_ptr<StreamingGrid> OpenPaddedOutputImage(const OutputImageOptions& options, const char* path,
                                                     int paddedWidth, int paddedHeight, int width, int height) {
  return MakeWriter(options, path, paddedWidth, paddedHeight, width, height, true);
}

std::unique_ptr<StreamingGrid> OpenOutputImageWithAlpha(const OutputImageOptions& options, const char* path,
                                                        int width, int height) {
  const std::string extension = GetFileExtension(path);
  // PNG with depth kFloat is turned away here without a message, before MakeWriter would print a
  // refusal. A null from this function can therefore be silent, or follow a line printed by
  // MakeWriter.
  const bool png = SameNoCase(extension, "png") && options.depth != OutputDepth::kFloat;
  if (!png && !SameNoCase(extension, "tif") && !SameNoCase(extension, "tiff")) return nullptr;
  // Works on a copy, so the caller's options keep their own alpha flag.
  OutputImageOptions withAlpha = options;
  withAlpha.alpha = true;
  return MakeWriter(withAlpha, path, width, height, width, height, false);
}

template <class Real>
std::unique_ptr<StreamingGrid> OpenInputImage(const char* path, int& width, int& height, bool& hasAlpha) {
  std::string extension = GetFileExtension(path);
  auto is = [&extension](const char* name) { return SameNoCase(extension, name); };
  std::unique_ptr<StreamingGrid> reader;
  // Collected locally and handed over at the end, so an unsupported extension leaves the caller's
  // hasAlpha untouched.
  bool alpha = false;
  if (is("jpeg") || is("jpg")) {
    reader = std::make_unique<JPEGRImageStream<Real>>(path, &width, &height);
#ifdef HAVE_WDP_IMAGE
  } else if (is("wdp")) {
    reader = std::make_unique<WDPRImageStream<Real>>(path, &width, &height);
#endif
  } else if (is("png")) {
    if (PNGFileBitDepth(path) == 16) reader = std::make_unique<PNGRImageStream<Real, uint16_t>>(path, &width, &height);
    else reader = std::make_unique<PNGRImageStream<Real>>(path, &width, &height);
    // Set for every PNG without asking the file; only the TIFF branch takes its answer from the
    // header.
    alpha = true;
  } else if (is("tif") || is("tiff")) {
    reader = OpenTIFFReader<Real>(path, width, height, alpha);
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
    fprintf(stderr, "Unsupported input file extension: %s in %s (supported: %s)\n", extension.c_str(), path,
            SupportedInputExtensions().c_str());
    return nullptr;
  }
  hasAlpha = alpha;
  return reader;
}

// Only TIFF files are asked for a placement; any other extension gives a default-constructed one
// without the file being opened.
ImagePlacement ReadImagePlacement(const char* path) {
  std::string extension = GetFileExtension(path);
  if (SameNoCase(extension, "tif") || SameNoCase(extension, "tiff")) return ReadTIFFPlacement(path);
  return ImagePlacement();
}

// The template is defined in this source file, so callers elsewhere can link only to the types
// instantiated here; another Real needs its own line.
template std::unique_ptr<StreamingGrid> OpenInputImage<int>(const char*, int&, int&, bool&);
template std::unique_ptr<StreamingGrid> OpenInputImage<float>(const char*, int&, int&, bool&);
