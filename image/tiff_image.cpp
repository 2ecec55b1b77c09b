// TIFF files through libtiff: the strip writer of 8-bit, 16-bit or float RGB, the reader of grey, RGB and RGBA files, and their triples.
#include "image/tiff_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/ordered_encoder.h"
#include "image/tiff_strip_encoder.h"
#include "support/fatal_error.h"
#include "support/pending_output.h"

namespace {

// The most memory one decoded row (or one row of tiles) may take, and the most libtiff may ask
// for at once: a hostile header cannot make either reader take more.
constexpr uint64_t kMaxRowBytes = uint64_t(1) << 30;
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t(1) << 30;

// Where libtiff's messages about one file go.
struct TIFFMessages {
  std::string path;
  // The name libtiff knows the file by (a writer's temporary name), never shown.
  std::string openedAs;
  bool writing = false;
  bool warned = false;
};

// libtiff's message on one line, with the routine that reports it unless that is the file's name.
std::string LibraryText(const TIFFMessages& messages, const char* module, const char* format, va_list arguments) {
  char text[1024];
  vsnprintf(text, sizeof text, format, arguments);
  std::string message = text;
  for (char& c : message)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (module && *module && messages.path != module && messages.openedAs != module)
    message = std::string(module) + ": " + message;
  return message;
}

// Every error libtiff reports ends the process, with one line naming the file.
int TIFFFailure(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
  auto* messages = static_cast<TIFFMessages*>(user);
  std::string reason = LibraryText(*messages, module, format, arguments);
  if (messages->writing) {
    // A failed system call leaves its reason in errno; libtiff's own refusals leave none.
    if (errno != 0) FatalSystemError("Failed to write TIFF file %s: %s\n", messages->path.c_str(), reason.c_str());
    FatalError("Failed to write TIFF file %s: %s\n", messages->path.c_str(), reason.c_str());
  }
  FatalError("Failed to read TIFF file %s: %s\n", messages->path.c_str(), reason.c_str());
}

// A warning (an odd tag, a recoverable inconsistency) prints one line for the file, once: a file
// is opened more than once (its header first, then each plane), and says the same each time.
int TIFFWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
  auto* messages = static_cast<TIFFMessages*>(user);
  static std::string lastWarned;
  if (!messages->warned && lastWarned != messages->path) {
    lastWarned = messages->path;
    std::string reason = LibraryText(*messages, module, format, arguments);
    fprintf(stderr, "Warning: TIFF file %s: %s\n", messages->path.c_str(), reason.c_str());
    messages->warned = true;
  }
  return 1;
}

// Opens `path`, or when `descriptor` is given the file open there (libtiff takes a duplicate of
// it and closes that): an output is never reopened by its temporary name.
TIFF* OpenTIFF(const std::string& path, const char* mode, TIFFMessages* messages, int descriptor = -1) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) FatalError("Failed to allocate buffer\n");
  TIFFOpenOptionsSetErrorHandlerExtR(options, TIFFFailure, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TIFFWarning, messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibraryAllocation);
  messages->openedAs = path;
  TIFF* tiff = nullptr;
  if (descriptor >= 0) {
    int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0) FatalSystemError("Failed to write TIFF file %s\n", messages->path.c_str());
    tiff = TIFFFdOpenExt(own, path.c_str(), mode, options);
    if (!tiff) close(own);
  } else {
    tiff = TIFFOpenExt(path.c_str(), mode, options);
  }
  TIFFOpenOptionsFree(options);
  if (!tiff) FatalError("Failed to %s TIFF file %s\n", messages->writing ? "write" : "read", messages->path.c_str());
  return tiff;
}

// Opens an input, first as a plain file so that a missing or unreadable one gets the system's reason.
TIFF* OpenInputTIFF(const char* path, TIFFMessages* messages) {
  FILE* file = fopen(path, "rb");
  if (!file) FatalSystemError("Failed to open: %s\n", path);
  fclose(file);
  messages->path = path;
  // Read, not mapped: a mapped layer's pages would count towards the process's memory, up to the
  // whole file, where read strips pass through one strip's buffer.
  return OpenTIFF(path, "rm", messages);
}

// What the reader needs of the first image's header, checked.
struct TIFFLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int samplesPerPixel = 0;
  int bytesPerSample = 0;
  TIFFSampleKind kind = TIFFSampleKind::kUnsigned8;
  int colorChannels = 0;       // 1 (grey) or 3 (RGB)
  int alphaSample = -1;        // the sample that holds alpha, or -1
  bool associatedAlpha = false;  // colours premultiplied by alpha
  bool minIsWhite = false;     // grey stored inverted
  bool separatePlanes = false;
  bool tiled = false;
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
};

TIFFLayout ExamineTIFF(TIFF* tiff, const char* path) {
  TIFFLayout layout;
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) ||
      width == 0 || height == 0 || width > INT_MAX || height > INT_MAX)
    FatalError("TIFF image has no usable size (%u x %u): %s\n", width, height, path);
  layout.width = width;
  layout.height = height;

  uint16_t samplesPerPixel = 1, bitsPerSample = 1, sampleFormat = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

  if (bitsPerSample == 8 && sampleFormat == SAMPLEFORMAT_UINT) layout.kind = TIFFSampleKind::kUnsigned8;
  else if (bitsPerSample == 16 && sampleFormat == SAMPLEFORMAT_UINT) layout.kind = TIFFSampleKind::kUnsigned16;
  else if (bitsPerSample == 32 && sampleFormat == SAMPLEFORMAT_IEEEFP) layout.kind = TIFFSampleKind::kFloat32;
  else
    FatalError("TIFF image has %u-bit samples of format %u; only 8- and 16-bit unsigned and 32-bit float are "
               "supported: %s\n", bitsPerSample, sampleFormat, path);
  layout.bytesPerSample = bitsPerSample / 8;

  if (!TIFFIsCODECConfigured(compression))
    FatalError("TIFF image has compression %u, which this libtiff does not decode: %s\n", compression, path);
  if (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE)
    FatalError("TIFF image has planar configuration %u: %s\n", planar, path);
  layout.separatePlanes = planar == PLANARCONFIG_SEPARATE;

  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
      layout.minIsWhite = true;
      layout.colorChannels = 1;
      break;
    case PHOTOMETRIC_MINISBLACK:
      layout.colorChannels = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.colorChannels = 3;
      break;
    case PHOTOMETRIC_YCBCR:
      // JPEG-coded YCbCr is converted to RGB by libjpeg; other YCbCr layouts are not read.
      if (compression != COMPRESSION_JPEG || layout.separatePlanes || layout.kind != TIFFSampleKind::kUnsigned8)
        FatalError("TIFF image is YCbCr without JPEG compression, which is not supported: %s\n", path);
      TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      layout.colorChannels = 3;
      break;
    default:
      FatalError("TIFF image has photometric interpretation %u; only grey, RGB and RGBA are supported: %s\n",
                 photometric, path);
  }
  if (samplesPerPixel < layout.colorChannels)
    FatalError("TIFF image has %u samples per pixel, too few for its colours: %s\n", samplesPerPixel, path);
  layout.samplesPerPixel = samplesPerPixel;

  // The first sample beyond the colours is alpha, associated or not; one marked unspecified is
  // taken as unassociated alpha, as stitchers that leave it unspecified mean.
  if (samplesPerPixel > layout.colorChannels) {
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    layout.alphaSample = layout.colorChannels;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0 && extraTypes)
      layout.associatedAlpha = extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
  }

  uint64_t rowBytes = uint64_t(width) * samplesPerPixel * layout.bytesPerSample;
  if (rowBytes > kMaxRowBytes) FatalError("TIFF image rows too large (%u pixels of %u samples): %s\n", width,
                                          samplesPerPixel, path);
  layout.tiled = TIFFIsTiled(tiff) != 0;
  if (layout.tiled) {
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &layout.tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &layout.tileLength);
    if (layout.tileWidth == 0 || layout.tileLength == 0)
      FatalError("TIFF image has tiles of %u x %u pixels: %s\n", layout.tileWidth, layout.tileLength, path);
    uint64_t tileRow = uint64_t(layout.tileWidth) * (layout.separatePlanes ? 1 : samplesPerPixel) * layout.bytesPerSample;
    uint64_t rowsOfTiles = std::min<uint64_t>(layout.tileLength, height);
    if (rowBytes * rowsOfTiles > kMaxRowBytes || tileRow * layout.tileLength > kMaxRowBytes ||
        static_cast<uint64_t>(TIFFTileSize64(tiff)) > kMaxRowBytes)
      FatalError("TIFF image has tiles too large to read a row of them (%u x %u): %s\n", layout.tileWidth,
                 layout.tileLength, path);
  }
  return layout;
}

// One open input: the main handle and, for separate planes in strips, one handle per plane read,
// so that each plane is decoded in order on its own.
struct TIFFReader {
  TIFFMessages messages;
  TIFFLayout layout;
  std::vector<TIFF*> handles;
  std::vector<int> planeOfHandle;
  uint32_t nextRow = 0;
  // One row of the file: width pixels of samplesPerPixel interleaved samples.
  std::vector<unsigned char> nativeRow;
  // One row of one plane, as a separate-plane strip delivers it.
  std::vector<unsigned char> planeRow;
  // Tiled files: one row of tiles as interleaved rows, and one tile as decoded.
  std::vector<unsigned char> band;
  std::vector<unsigned char> tile;
  uint32_t bandFirstRow = UINT32_MAX;
};

// The samples the streams use: the colours and alpha.
std::vector<int> UsedSamples(const TIFFLayout& layout) {
  std::vector<int> samples;
  for (int c = 0; c < layout.colorChannels; c++) samples.push_back(c);
  if (layout.alphaSample >= 0) samples.push_back(layout.alphaSample);
  return samples;
}

std::vector<unsigned char> Buffer(uint64_t bytes, const char* path) {
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(static_cast<size_t>(std::max<uint64_t>(bytes, 1)));
  } catch (const std::bad_alloc&) {
    FatalError("Failed to allocate rows of %s\n", path);
  }
  return buffer;
}

[[noreturn]] void ReadFailure(const TIFFReader& reader) {
  FatalError("Failed to read TIFF file %s: row %u could not be decoded\n", reader.messages.path.c_str(),
             reader.nextRow);
}

// Decodes the row of tiles that holds `row` into the band.
void LoadBand(TIFFReader& reader, uint32_t row) {
  const TIFFLayout& layout = reader.layout;
  const size_t sampleBytes = static_cast<size_t>(layout.bytesPerSample);
  const size_t pixelBytes = sampleBytes * static_cast<size_t>(layout.samplesPerPixel);
  const size_t tileRowBytes = static_cast<size_t>(layout.tileWidth) * (layout.separatePlanes ? sampleBytes : pixelBytes);
  const uint32_t first = row / layout.tileLength * layout.tileLength;
  const uint32_t rows = std::min(layout.tileLength, layout.height - first);
  const std::vector<int> planes = layout.separatePlanes ? UsedSamples(layout) : std::vector<int>{0};
  TIFF* tiff = reader.handles[0];
  for (uint32_t tileX = 0; tileX < layout.width; tileX += layout.tileWidth) {
    const uint32_t columns = std::min(layout.tileWidth, layout.width - tileX);
    for (int plane : planes) {
      if (TIFFReadTile(tiff, reader.tile.data(), tileX, first, 0, static_cast<uint16_t>(plane)) < 0)
        ReadFailure(reader);
      for (uint32_t r = 0; r < rows; r++) {
        const unsigned char* source = reader.tile.data() + r * tileRowBytes;
        unsigned char* target = reader.band.data() + (static_cast<size_t>(r) * layout.width + tileX) * pixelBytes;
        if (!layout.separatePlanes) {
          memcpy(target, source, columns * pixelBytes);
        } else {
          for (uint32_t x = 0; x < columns; x++)
            memcpy(target + x * pixelBytes + plane * sampleBytes, source + x * sampleBytes, sampleBytes);
        }
      }
    }
  }
  reader.bandFirstRow = first;
}

// The next row of the file, as width pixels of interleaved samples.
const unsigned char* NextNativeRow(TIFFReader& reader) {
  const TIFFLayout& layout = reader.layout;
  if (reader.nextRow >= layout.height)
    FatalError("Trying to read beyond the end of the TIFF file: %u >= %u\n", reader.nextRow, layout.height);
  const size_t sampleBytes = static_cast<size_t>(layout.bytesPerSample);
  const size_t pixelBytes = sampleBytes * static_cast<size_t>(layout.samplesPerPixel);
  const uint32_t row = reader.nextRow;
  const unsigned char* native = nullptr;
  if (layout.tiled) {
    if (reader.bandFirstRow == UINT32_MAX || row >= reader.bandFirstRow + layout.tileLength) LoadBand(reader, row);
    native = reader.band.data() + static_cast<size_t>(row - reader.bandFirstRow) * layout.width * pixelBytes;
  } else if (!layout.separatePlanes) {
    if (TIFFReadScanline(reader.handles[0], reader.nativeRow.data(), row, 0) < 0) ReadFailure(reader);
    native = reader.nativeRow.data();
  } else {
    for (size_t i = 0; i < reader.handles.size(); i++) {
      const int plane = reader.planeOfHandle[i];
      if (TIFFReadScanline(reader.handles[i], reader.planeRow.data(), row, static_cast<uint16_t>(plane)) < 0)
        ReadFailure(reader);
      for (uint32_t x = 0; x < layout.width; x++)
        memcpy(reader.nativeRow.data() + x * pixelBytes + plane * sampleBytes, reader.planeRow.data() + x * sampleBytes,
               sampleBytes);
    }
    native = reader.nativeRow.data();
  }
  reader.nextRow++;
  return native;
}

template <class Sample>
constexpr TIFFSampleKind KindOf() {
  if constexpr (std::is_same_v<Sample, unsigned char>) return TIFFSampleKind::kUnsigned8;
  else if constexpr (std::is_same_v<Sample, uint16_t>) return TIFFSampleKind::kUnsigned16;
  else return TIFFSampleKind::kFloat32;
}

// One file row into the stream's row: three colours and, with alpha, the coverage.
template <class Sample>
void ToStreamRow(const TIFFLayout& layout, const Sample* native, Sample* row) {
  constexpr bool kFloat = std::is_same_v<Sample, float>;
  const double full = kFloat ? 1.0 : static_cast<double>(std::numeric_limits<Sample>::max());
  const int perPixel = layout.samplesPerPixel;
  const int k = layout.alphaSample >= 0 ? 4 : 3;
  // Whole-number samples that need neither inversion nor division by their coverage are the
  // stream's samples as they stand: copied, without the conversion below (which gives the same).
  if (!kFloat && !layout.minIsWhite && !(k == 4 && layout.associatedAlpha)) {
    const int alpha = k == 4 ? layout.alphaSample : 0;
    if (layout.colorChannels == 3 && perPixel == k && (k == 3 || alpha == 3)) {
      memcpy(row, native, sizeof(Sample) * k * static_cast<size_t>(layout.width));
      return;
    }
    const bool grey = layout.colorChannels == 1;
    for (uint32_t x = 0; x < layout.width; x++) {
      const Sample* pixel = native + static_cast<size_t>(x) * perPixel;
      Sample* target = row + static_cast<size_t>(x) * k;
      target[0] = pixel[0];
      target[1] = pixel[grey ? 0 : 1];
      target[2] = pixel[grey ? 0 : 2];
      if (k == 4) target[3] = pixel[alpha];
    }
    return;
  }
  for (uint32_t x = 0; x < layout.width; x++) {
    const Sample* pixel = native + static_cast<size_t>(x) * perPixel;
    double values[4];
    for (int c = 0; c < 3; c++) values[c] = static_cast<double>(pixel[layout.colorChannels == 1 ? 0 : c]);
    if (layout.minIsWhite)
      for (int c = 0; c < 3; c++) values[c] = full - values[c];
    if (k == 4) {
      values[3] = static_cast<double>(pixel[layout.alphaSample]);
      // Premultiplied colours are divided by their coverage; a colour above it is taken as full.
      if (layout.associatedAlpha && values[3] > 0)
        for (int c = 0; c < 3; c++) values[c] = std::min(full, values[c] * full / values[3]);
    }
    Sample* target = row + static_cast<size_t>(x) * k;
    for (int c = 0; c < k; c++) {
      if constexpr (kFloat) {
        // Float files store the working range as 0..1; a value that is not a number reads as 0.
        target[c] = std::isnan(values[c]) ? 0.0f : static_cast<float>(values[c] * 255.0);
      } else {
        target[c] = static_cast<Sample>(std::lround(values[c]));
      }
    }
  }
}

}  // namespace

TIFFSampleLayout ProbeTIFFFile(const char* path) {
  TIFFMessages messages;
  TIFF* tiff = OpenInputTIFF(path, &messages);
  TIFFLayout layout = ExamineTIFF(tiff, path);
  TIFFClose(tiff);
  TIFFSampleLayout result;
  result.kind = layout.kind;
  result.hasAlpha = layout.alphaSample >= 0;
  return result;
}

ImagePlacement ReadTIFFPlacement(const char* path) {
  TIFFMessages messages;
  TIFF* tiff = OpenInputTIFF(path, &messages);
  ImagePlacement placement;
  float xPosition = 0, yPosition = 0, xResolution = 1, yResolution = 1;
  bool hasX = TIFFGetField(tiff, TIFFTAG_XPOSITION, &xPosition) != 0;
  bool hasY = TIFFGetField(tiff, TIFFTAG_YPOSITION, &yPosition) != 0;
  if (!TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution) || !(xResolution > 0)) xResolution = 1;
  if (!TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution) || !(yResolution > 0)) yResolution = 1;
  if (hasX || hasY) {
    // Positions are in resolution units; an offset no canvas could hold is taken as none.
    double x = std::round(static_cast<double>(xPosition) * xResolution);
    double y = std::round(static_cast<double>(yPosition) * yResolution);
    const double limit = 1 << 30;
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) < limit && std::fabs(y) < limit) {
      placement.hasPosition = true;
      placement.x = static_cast<int>(x);
      placement.y = static_cast<int>(y);
    }
  }
  uint32_t canvasWidth = 0, canvasHeight = 0;
  if (TIFFGetField(tiff, TIFFTAG_PIXAR_IMAGEFULLWIDTH, &canvasWidth) &&
      TIFFGetField(tiff, TIFFTAG_PIXAR_IMAGEFULLLENGTH, &canvasHeight) && canvasWidth > 0 && canvasHeight > 0 &&
      canvasWidth <= INT_MAX && canvasHeight <= INT_MAX) {
    placement.hasCanvasSize = true;
    placement.canvasWidth = static_cast<int>(canvasWidth);
    placement.canvasHeight = static_cast<int>(canvasHeight);
  }
  TIFFClose(tiff);
  return placement;
}

template <class Sample, bool HasAlpha>
void* TIFFInitRead(const char* path, int* width, int* height) {
  auto* reader = new TIFFReader;
  reader->handles.push_back(OpenInputTIFF(path, &reader->messages));
  reader->layout = ExamineTIFF(reader->handles[0], path);
  const TIFFLayout& layout = reader->layout;
  if (layout.kind != KindOf<Sample>() || (layout.alphaSample >= 0) != HasAlpha)
    FatalError("TIFF file changed while it was opened: %s\n", path);
  const uint64_t sampleBytes = static_cast<uint64_t>(layout.bytesPerSample);
  const uint64_t rowBytes = uint64_t(layout.width) * layout.samplesPerPixel * sampleBytes;
  TIFF* tiff = reader->handles[0];
  if (layout.tiled) {
    reader->band = Buffer(rowBytes * std::min(layout.tileLength, layout.height), path);
    reader->tile = Buffer(static_cast<uint64_t>(TIFFTileSize64(tiff)), path);
    uint64_t tileRow = uint64_t(layout.tileWidth) * (layout.separatePlanes ? 1 : layout.samplesPerPixel) * sampleBytes;
    if (reader->tile.size() < tileRow * layout.tileLength)
      FatalError("TIFF tiles hold fewer bytes than their size needs: %s\n", path);
  } else {
    // libtiff decodes whole scanlines into the buffer; it must hold what libtiff says a line is.
    uint64_t scanline = static_cast<uint64_t>(TIFFScanlineSize64(tiff));
    uint64_t needed = layout.separatePlanes ? uint64_t(layout.width) * sampleBytes : rowBytes;
    if (scanline < needed || scanline > kMaxRowBytes)
      FatalError("TIFF scanlines of %llu bytes do not fit the image's rows: %s\n",
                 static_cast<unsigned long long>(scanline), path);
    reader->nativeRow = Buffer(layout.separatePlanes ? rowBytes : scanline, path);
    if (layout.separatePlanes) {
      reader->planeRow = Buffer(scanline, path);
      std::vector<int> planes = UsedSamples(layout);
      reader->planeOfHandle.push_back(planes[0]);
      for (size_t i = 1; i < planes.size(); i++) {
        reader->handles.push_back(OpenInputTIFF(path, &reader->messages));
        reader->planeOfHandle.push_back(planes[i]);
      }
    }
  }
  *width = static_cast<int>(layout.width);
  *height = static_cast<int>(layout.height);
  return reader;
}

template <class Sample>
void TIFFReadRow(Sample* row, void* handle) {
  auto* reader = static_cast<TIFFReader*>(handle);
  const unsigned char* native = NextNativeRow(*reader);
  ToStreamRow(reader->layout, reinterpret_cast<const Sample*>(native), row);
}

void TIFFFinalizeRead(void* handle) {
  auto* reader = static_cast<TIFFReader*>(handle);
  for (TIFF* tiff : reader->handles) TIFFClose(tiff);
  delete reader;
}

namespace {

struct TIFFWriter {
  TIFFMessages messages;
  std::unique_ptr<PendingOutput> output;
  TIFF* tiff = nullptr;
  int width = 0;
  int channels = 3;
  uint32_t nextRow = 0;
  // Compressed images: the rows of the strip being formed, and the threads that encode strips.
  uint32_t height = 0, rowsPerStrip = 0;
  size_t rowBytes = 0;
  TIFFStripFormat format;
  std::vector<unsigned char> strip;
  std::unique_ptr<OrderedEncoder> encoder;
};

constexpr int kBigTIFFFlag = 16;
constexpr int kAlphaFlag = 32;

}  // namespace

int TIFFWriteParameters(TIFFCompression compression, bool bigTIFF, bool alpha) {
  return static_cast<int>(compression) | (bigTIFF ? kBigTIFFFlag : 0) | (alpha ? kAlphaFlag : 0);
}

int TIFFWriteChannels(int parameters) { return (parameters & kAlphaFlag) ? 4 : 3; }

namespace {

// Strips of about 256 KiB: few enough strip offsets for any height, small enough to stream.
uint32_t StripRows(uint64_t rowBytes, int height) {
  return static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t(256) << 10) / rowBytes, 1, static_cast<uint64_t>(height)));
}

}  // namespace

bool TIFFNeedsBigTIFF(uint32_t width, uint32_t height, int channels, int sampleBytes, TIFFCompression compression) {
  // Classic TIFF addresses 4 GiB. LZW can grow incompressible data by half, deflate by a little;
  // with the strip tables and tags the file could pass the limit, so it is made BigTIFF.
  const uint64_t rowBytes = uint64_t(width) * channels * sampleBytes;
  const double growth = compression == TIFFCompression::kLZW ? 1.5 : compression == TIFFCompression::kDeflate ? 1.01 : 1.0;
  const double strips = std::ceil(static_cast<double>(height) / StripRows(rowBytes, static_cast<int>(height)));
  const double estimate = static_cast<double>(rowBytes) * height * growth + strips * 16 + (1 << 20);
  return estimate >= 4294967295.0;
}

template <class Sample>
void* TIFFInitWrite(const char* path, int width, int height, int parameters) {
  constexpr bool kFloat = std::is_same_v<Sample, float>;
  if (width < 1 || height < 1) FatalError("A TIFF image cannot be empty (%d x %d): %s\n", width, height, path);
  auto compression = static_cast<TIFFCompression>(parameters & (kBigTIFFFlag - 1));
  if (static_cast<int>(compression) > static_cast<int>(TIFFCompression::kDeflate))
    FatalError("Unknown TIFF compression choice %d: %s\n", static_cast<int>(compression), path);
  if (compression == TIFFCompression::kDefault) compression = kFloat ? TIFFCompression::kNone : TIFFCompression::kLZW;
  const uint16_t code = compression == TIFFCompression::kLZW       ? COMPRESSION_LZW
                        : compression == TIFFCompression::kDeflate ? COMPRESSION_ADOBE_DEFLATE
                                                                   : COMPRESSION_NONE;
  const int channels = TIFFWriteChannels(parameters);
  const uint64_t rowBytes = uint64_t(width) * channels * sizeof(Sample);
  const uint32_t rowsPerStrip = StripRows(rowBytes, height);
  const bool bigTIFF = (parameters & kBigTIFFFlag) != 0 ||
                       TIFFNeedsBigTIFF(static_cast<uint32_t>(width), static_cast<uint32_t>(height), channels,
                                        static_cast<int>(sizeof(Sample)), compression);

  auto* writer = new TIFFWriter;
  writer->messages.path = path;
  writer->messages.writing = true;
  writer->width = width;
  writer->channels = channels;
  writer->output = std::make_unique<PendingOutput>(path);
  writer->tiff = OpenTIFF(writer->output->temporaryPath(), bigTIFF ? "w8" : "w", &writer->messages,
                          writer->output->descriptor());
  TIFFStripFormat format;
  format.width = static_cast<uint32_t>(width);
  format.channels = static_cast<uint16_t>(channels);
  format.bitsPerSample = static_cast<uint16_t>(8 * sizeof(Sample));
  format.sampleFormat = kFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
  format.compression = code;
  // Differences between neighbours compress smooth integer pictures far better.
  format.predictor = code != COMPRESSION_NONE && !kFloat ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE;
  format.alpha = channels == 4;
  SetTIFFStripTags(writer->tiff, format, static_cast<uint32_t>(height), rowsPerStrip);
  // Compression is most of a compressed image's writing: its strips are encoded on threads of
  // their own while the rows of the next are formed, and stored as libtiff would store them. The
  // strips are the same on any number of threads, and so are the file's bytes.
  if (code != COMPRESSION_NONE) {
    writer->height = static_cast<uint32_t>(height);
    writer->rowsPerStrip = rowsPerStrip;
    writer->rowBytes = static_cast<size_t>(rowBytes);
    writer->format = format;
    writer->encoder = std::make_unique<OrderedEncoder>(EncoderThreads(), [writer](uint32_t index,
                                                                                 const std::string& bytes) {
          errno = 0;
          if (TIFFWriteRawStrip(writer->tiff, index, const_cast<char*>(bytes.data()),
                                static_cast<tmsize_t>(bytes.size())) < 0)
            FatalSystemError("Failed to write TIFF file %s: strip %u\n", writer->messages.path.c_str(), index);
        });
  }
  return writer;
}

namespace {

// Hands the rows gathered for the current strip to the encoder's threads.
void SubmitStrip(TIFFWriter* writer) {
  auto samples = std::make_shared<std::vector<unsigned char>>(std::move(writer->strip));
  const auto rows = static_cast<uint32_t>(samples->size() / writer->rowBytes);
  writer->encoder->Submit(
      [writer, samples, rows] { return EncodeTIFFStrip(writer->format, *samples, rows, writer->messages.path); });
  writer->strip = std::vector<unsigned char>();
  writer->strip.reserve(writer->rowBytes * writer->rowsPerStrip);
}

}  // namespace

template <class Sample>
void TIFFWriteRow(Sample* row, void* handle) {
  auto* writer = static_cast<TIFFWriter*>(handle);
  if constexpr (std::is_same_v<Sample, float>) {
    const size_t values = static_cast<size_t>(writer->width) * writer->channels;
    for (size_t i = 0; i < values; i++) row[i] /= 255.0f;
  }
  if (writer->encoder) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(row);
    writer->strip.insert(writer->strip.end(), bytes, bytes + writer->rowBytes);
    writer->nextRow++;
    const uint32_t rows = static_cast<uint32_t>(writer->strip.size() / writer->rowBytes);
    if (rows == writer->rowsPerStrip || writer->nextRow == writer->height) SubmitStrip(writer);
    return;
  }
  errno = 0;
  if (TIFFWriteScanline(writer->tiff, row, writer->nextRow, 0) < 0)
    FatalSystemError("Failed to write TIFF file %s: row %u\n", writer->messages.path.c_str(), writer->nextRow);
  writer->nextRow++;
}

void TIFFFinalizeWrite(void* handle) {
  auto* writer = static_cast<TIFFWriter*>(handle);
  if (writer->encoder) {
    if (!writer->strip.empty()) SubmitStrip(writer);
    writer->encoder->Finish();
    writer->encoder.reset();
  }
  errno = 0;
  if (!TIFFFlush(writer->tiff)) FatalSystemError("Failed to write TIFF file %s\n", writer->messages.path.c_str());
  TIFFClose(writer->tiff);
  writer->output->commit();
  delete writer;
}

#define INSTANTIATE_TIFF_SAMPLE(Sample)                                          \
  template void* TIFFInitRead<Sample, false>(const char*, int*, int*);           \
  template void* TIFFInitRead<Sample, true>(const char*, int*, int*);            \
  template void TIFFReadRow<Sample>(Sample*, void*);                             \
  template void* TIFFInitWrite<Sample>(const char*, int, int, int);              \
  template void TIFFWriteRow<Sample>(Sample*, void*);

INSTANTIATE_TIFF_SAMPLE(unsigned char)
INSTANTIATE_TIFF_SAMPLE(uint16_t)
INSTANTIATE_TIFF_SAMPLE(float)
