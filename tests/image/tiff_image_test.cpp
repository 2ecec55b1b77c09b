// TIFF reading and writing: every layout and depth, agreement with libtiff's tools, ImageMagick and PIL, position tags, hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image_factory.h"
#include "image/tiff_image.h"
#include "support/file_extension.h"
#include "image_test_support.h"
#include "tiff_fixture.h"

using image_test::Quoted;
using image_test::ReadBytes;
using image_test::RunInChild;
using image_test::RunQuietly;
using image_test::ScratchDir;

namespace {

// An image as a reader delivers it: width x height pixels of `channels` working values.
struct Planes {
  int width = 0, height = 0, channels = 0;
  std::vector<double> values;  // interleaved
  // Does no bounds check; the caller keeps x, y and c inside the picture.
  double at(int x, int y, int c) const { return values[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Pulls the rows from top to bottom and turns them from planar to interleaved. A reader row holds
// all values of the first channel, then all of the second: at width 37, channel 1 of pixel 2 is
// row[39]. A null reader records a failure and gives a Planes without values, which ExpectNear
// then rejects by its size.
template <class Real>
Planes ReadThroughFactory(const std::string& path) {
  Planes planes;
  bool hasAlpha = false;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<Real>(path.c_str(), planes.width, planes.height, hasAlpha);
  EXPECT_NE(reader, nullptr);
  if (!reader) return planes;
  planes.channels = hasAlpha ? 4 : 3;
  // Row sizes are in bytes: 37 pixels of 3 channels with 4-byte values make 444.
  EXPECT_EQ(reader->rowSize(), planes.width * planes.channels * static_cast<int>(sizeof(Real)));
  for (int y = 0; y < planes.height; y++) {
    const Real* row = static_cast<const Real*>((*reader)[y]);
    for (int x = 0; x < planes.width; x++)
      for (int c = 0; c < planes.channels; c++) planes.values.push_back(row[c * planes.width + x]);
    // The row pointer is finished with before the reader moves on, and the next pass asks for a
    // new one.
    reader->advance();
  }
  return planes;
}

// Busy samples in the file's units: every pixel, channel and row differs.
std::vector<double> FileSamples(const tiff_test::Layout& layout) {
  std::vector<double> samples;
  // The largest sample of the depth, which stands for full coverage when a file has associated
  // alpha.
  const double full = layout.floating ? 1.0 : layout.bitsPerSample == 16 ? 65535.0 : 255.0;
  for (int y = 0; y < layout.height; y++)
    for (int x = 0; x < layout.width; x++)
      for (int s = 0; s < layout.samplesPerPixel; s++) {
        // The product x * y keeps neighbouring rows from being mere shifts of each other. Pixel
        // (1, 1) of channel 1 gets 37 + 101 + 59 + 7 = 204.
        int level = (x * 37 + y * 101 + s * 59 + x * y * 7) % 256;
        // The 16-bit values carry a varying low byte, so a reader that kept just the high byte
        // would be caught. The largest possible value is 255 * 256 + 199 = 65479, within range.
        double value = layout.floating ? level / 255.0 : layout.bitsPerSample == 16 ? level * 256 + (x + s) % 200 : level;
        // Alpha of associated files at least as large as the colours, as premultiplication makes it.
        if (s == layout.samplesPerPixel - 1 && layout.extraSample == EXTRASAMPLE_ASSOCALPHA) value = full;
        samples.push_back(value);
      }
  return samples;
}

// What a float reader must deliver for these file samples.
Planes Expected(const tiff_test::Layout& layout, const std::vector<double>& samples) {
  // Associated alpha is not divided out here. That agrees with the reader because FileSamples
  // makes such files fully opaque, where the division changes nothing.
  Planes planes;
  planes.width = layout.width;
  planes.height = layout.height;
  // Every photometric other than RGB counts as one grey sample, and a sample beyond the colours is
  // taken as alpha.
  const int colours = layout.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  const bool alpha = layout.samplesPerPixel > colours;
  planes.channels = alpha ? 4 : 3;
  const double full = layout.floating ? 1.0 : layout.bitsPerSample == 16 ? 65535.0 : 255.0;
  for (int i = 0; i < layout.width * layout.height; i++) {
    const double* pixel = samples.data() + static_cast<size_t>(i) * layout.samplesPerPixel;
    for (int c = 0; c < 3; c++) {
      // Grey is repeated in all three channels, as the reader delivers no one-channel pictures.
      double value = pixel[colours == 1 ? 0 : c];
      // In these files zero is white, so a stored 0 in 8 bits must come out as 255. Alpha, added
      // below, is not inverted.
      if (layout.photometric == PHOTOMETRIC_MINISWHITE) value = full - value;
      // Scales to the working range 0..255 without rounding: the 16-bit sample 257 becomes 1, and
      // 65535 becomes 255.
      planes.values.push_back(value / full * 255.0);
    }
    // The alpha sample follows the colours directly, at index 1 for grey files and 3 for RGB.
    if (alpha) planes.values.push_back(pixel[colours] / full * 255.0);
  }
  return planes;
}

// The shape is compared first, so the loop can index both vectors. A failed ASSERT leaves just
// this helper, and the calling test goes on. With tolerance 0 the values must be equal.
void ExpectNear(const Planes& read, const Planes& expected, double tolerance) {
  ASSERT_EQ(read.width, expected.width);
  ASSERT_EQ(read.height, expected.height);
  ASSERT_EQ(read.channels, expected.channels);
  ASSERT_EQ(read.values.size(), expected.values.size());
  for (size_t i = 0; i < read.values.size(); i++)
    ASSERT_NEAR(read.values[i], expected.values[i], tolerance) << "value " << i;
}

// Each layout is written by libtiff itself and read back twice, as float rows and as int rows, so
// a mistake in our own writer cannot hide one in the reader.
TEST(TIFFImage, EveryLayoutReadsItsSamplesInTheWorkingRange) {
  struct Case {
    const char* name;
    tiff_test::Layout layout;
  };
  auto layout = [](int spp, int bits, bool floating, uint16_t photometric, bool separate, int tile, uint16_t compression,
                   int extra = -1) {
    tiff_test::Layout l;
    // The odd size leaves incomplete blocks at the edges: 21 rows in strips of 4 end with a strip
    // of one row, and with tiles of 16 the last column covers just 5 pixels of the picture.
    l.width = 37;
    l.height = 21;
    l.samplesPerPixel = spp;
    l.bitsPerSample = bits;
    l.floating = floating;
    l.photometric = photometric;
    l.separate = separate;
    l.tileSize = tile;
    l.rowsPerStrip = 4;
    l.compression = compression;
    l.extraSample = extra;
    return l;
  };
  const uint16_t rgb = PHOTOMETRIC_RGB, grey = PHOTOMETRIC_MINISBLACK;
  std::vector<Case> cases = {
      {"rgb8", layout(3, 8, false, rgb, false, 0, COMPRESSION_NONE)},
      {"rgb8_lzw", layout(3, 8, false, rgb, false, 0, COMPRESSION_LZW)},
      {"rgb8_deflate_tiled", layout(3, 8, false, rgb, false, 16, COMPRESSION_ADOBE_DEFLATE)},
      {"rgb8_packbits_separate", layout(3, 8, false, rgb, true, 0, COMPRESSION_PACKBITS)},
      {"rgba8_unassociated", layout(4, 8, false, rgb, false, 0, COMPRESSION_LZW, EXTRASAMPLE_UNASSALPHA)},
      {"rgba8_unspecified", layout(4, 8, false, rgb, false, 0, COMPRESSION_NONE, EXTRASAMPLE_UNSPECIFIED)},
      {"rgba8_associated_opaque", layout(4, 8, false, rgb, false, 0, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA)},
      {"rgb16", layout(3, 16, false, rgb, false, 0, COMPRESSION_NONE)},
      {"rgba16_separate_tiled_deflate", layout(4, 16, false, rgb, true, 16, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA)},
      {"rgba16_separate_strips_lzw", layout(4, 16, false, rgb, true, 0, COMPRESSION_LZW, EXTRASAMPLE_UNASSALPHA)},
      {"rgbf", layout(3, 32, true, rgb, false, 0, COMPRESSION_NONE)},
      {"rgbaf_tiled_deflate", layout(4, 32, true, rgb, false, 32, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA)},
      {"rgbf_separate_lzw", layout(3, 32, true, rgb, true, 0, COMPRESSION_LZW)},
      {"grey8", layout(1, 8, false, grey, false, 0, COMPRESSION_LZW)},
      {"grey8_min_is_white", layout(1, 8, false, PHOTOMETRIC_MINISWHITE, false, 0, COMPRESSION_NONE)},
      {"grey_alpha16_tiled", layout(2, 16, false, grey, false, 16, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA)},
      {"greyf", layout(1, 32, true, grey, false, 0, COMPRESSION_ADOBE_DEFLATE)},
  };
  // The same kind of file in the BigTIFF container, with 64-bit offsets.
  tiff_test::Layout big = layout(3, 16, false, rgb, false, 0, COMPRESSION_LZW);
  big.bigTIFF = true;
  cases.push_back({"rgb16_bigtiff", big});
  tiff_test::Layout tall = layout(3, 8, false, rgb, false, 0, COMPRESSION_ADOBE_DEFLATE);
  tall.rowsPerStrip = 1000;  // one strip for the whole image: still decoded row by row
  cases.push_back({"rgb8_single_strip", tall});

  ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.file(std::string(c.name) + ".tif");
    std::vector<double> samples = FileSamples(c.layout);
    ASSERT_TRUE(tiff_test::WriteTIFF(path, c.layout, samples));
    Planes expected = Expected(c.layout, samples);
    // The tolerance covers single precision, whose steps just below 255 are about 0.000015.
    ExpectNear(ReadThroughFactory<float>(path), expected, 1e-4);
    // Int rows hold the stored numbers of integer files, as label images need (16-bit values as
    // they are), and truncated working values of float files.
    Planes asInts = ReadThroughFactory<int>(path);
    // Starts from the float expectation and converts it back to what int rows hold.
    Planes stored = expected;
    // A 16-bit file must give its own numbers again: working value 255 times 257 is 65535, and
    // rounding removes the error of the earlier division. For float files the added 1e-9 keeps a
    // whole number that came out a hair too small, such as 58.9999999999, from being truncated to
    // 58.
    for (double& value : stored.values)
      value = c.layout.floating ? std::trunc(value + 1e-9) : std::round(value * (c.layout.bitsPerSample == 16 ? 257 : 1));
    ExpectNear(asInts, stored, 0);
  }
}

TEST(TIFFImage, AssociatedAlphaIsDividedOutAndUnassociatedKept) {
  ScratchDir scratch;
  tiff_test::Layout layout;
  layout.width = 4;
  layout.height = 1;
  layout.samplesPerPixel = 4;
  layout.rowsPerStrip = 1;
  // Colour 200, 100, 50 at coverage 255, 128, 64 and 0, premultiplied.
  std::vector<double> samples;
  // The fourth entry of the inner list is the coverage itself and is stored as it is. The
  // comparison can tell it apart because none of 200, 100 and 50 equals a coverage used here.
  // Colour 200 at coverage 128 is stored as round(100.39) = 100.
  for (double alpha : {255.0, 128.0, 64.0, 0.0})
    for (double colour : {200.0, 100.0, 50.0, alpha}) samples.push_back(colour == alpha ? alpha : std::round(colour * alpha / 255));
  // The same samples are written under both tags, so any difference in the result comes from the
  // tag alone.
  for (int extra : {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNASSALPHA}) {
    SCOPED_TRACE(extra);
    layout.extraSample = extra;
    const std::string path = scratch.file("alpha.tif");
    ASSERT_TRUE(tiff_test::WriteTIFF(path, layout, samples));
    Planes read = ReadThroughFactory<float>(path);
    ASSERT_EQ(read.channels, 4);
    for (int x = 0; x < 4; x++) {
      // Coverage itself passes through unchanged under either tag.
      EXPECT_EQ(read.at(x, 0, 3), samples[x * 4 + 3]);
      for (int c = 0; c < 3; c++) {
        double stored = samples[x * 4 + c];
        double alpha = samples[x * 4 + 3];
        // With associated alpha a stored 100 at coverage 128 becomes round(199.2) = 199. At
        // coverage 0 there is nothing to divide by, so the stored colour, itself 0, is expected.
        // Under the other tag the stored colour is expected untouched.
        double expected = extra == EXTRASAMPLE_ASSOCALPHA && alpha > 0 ? std::round(std::min(255.0, stored * 255 / alpha)) : stored;
        EXPECT_EQ(read.at(x, 0, c), expected) << "pixel " << x << " channel " << c;
      }
    }
    // Rounding of the premultiplied colours costs at most one level after the division.
    if (extra == EXTRASAMPLE_ASSOCALPHA) {
      // Red at coverage 64 was stored as round(50.2) = 50, which divides out to round(199.2) =
      // 199.
      EXPECT_NEAR(read.at(2, 0, 0), 200, 2);
    }
  }
}

TEST(TIFFImage, PositionAndCanvasTagsAreReadInPixels) {
  ScratchDir scratch;
  tiff_test::Layout layout;
  // Makes WriteTIFF add the resolution and position tags, without which the inches below would not
  // reach the file.
  layout.hasPosition = true;
  layout.resolution = 150;
  layout.xPosition = 2.0f;       // 300 pixels
  layout.yPosition = 0.1f;       // 15 pixels (the tags hold no negative values)
  // Width and height differ, as do x and y, so swapped tags would show.
  layout.canvasWidth = 4000;
  layout.canvasHeight = 2500;
  const std::string path = scratch.file("placed.tif");
  ASSERT_TRUE(tiff_test::WriteTIFF(path, layout, FileSamples(layout)));
  ImagePlacement placement = ReadImagePlacement(path.c_str());
  EXPECT_TRUE(placement.hasPosition);
  EXPECT_EQ(placement.x, 300);
  EXPECT_EQ(placement.y, 15);
  EXPECT_TRUE(placement.hasCanvasSize);
  EXPECT_EQ(placement.canvasWidth, 4000);
  EXPECT_EQ(placement.canvasHeight, 2500);

  tiff_test::Layout plain;
  // A default Layout leaves out the position and canvas tags, so both flags must be false although
  // the file is a valid TIFF. The upper-case extension is deliberate variety in the name.
  const std::string unplaced = scratch.file("plain.TIFF");
  ASSERT_TRUE(tiff_test::WriteTIFF(unplaced, plain, FileSamples(plain)));
  placement = ReadImagePlacement(unplaced.c_str());
  EXPECT_FALSE(placement.hasPosition);
  EXPECT_FALSE(placement.hasCanvasSize);
  // Formats without such tags say so.
  EXPECT_FALSE(ReadImagePlacement(scratch.file("none.png").c_str()).hasPosition);
}

// ImageMagick sets the position from -page: XPOSITION = offset / resolution.
TEST(TIFFImage, PositionWrittenByImageMagickIsFound) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  const std::string path = scratch.file("paged.tif");
  // At 72 pixels per inch the offset 37 is stored as 37 / 72 inch, which has no exact binary form.
  // The reader has to round the product, since truncating it could give 36.
  ASSERT_TRUE(RunQuietly(Quoted(convert) + " -size 10x8 gradient:red-blue -density 72 -units PixelsPerInch -page +37+21 " +
                         Quoted(path)));
  ImagePlacement placement = ReadImagePlacement(path.c_str());
  EXPECT_TRUE(placement.hasPosition);
  EXPECT_EQ(placement.x, 37);
  EXPECT_EQ(placement.y, 21);
}

// Writes `picture` (working values) through the factory with the given choices.
void WriteThroughFactory(const std::string& path, const OutputImageOptions& options, const Planes& picture) {
  // The writer lives inside the lambda and is destroyed at its end, before the caller opens the
  // file. A failed ASSERT leaves just the lambda.
  image_test::StdoutOf([&] {
    std::unique_ptr<StreamingGrid> writer = OpenOutputImage(options, path.c_str(), picture.width, picture.height);
    ASSERT_NE(writer, nullptr);
    for (int y = 0; y < picture.height; y++) {
      // Writer rows are planar float like the reader's. Three channels are filled even if the
      // picture has four, so alpha is left behind here.
      float* planes = static_cast<float*>((*writer)[y]);
      for (int x = 0; x < picture.width; x++)
        for (int c = 0; c < 3; c++) planes[c * picture.width + x] = static_cast<float>(picture.at(x, y, c));
      // Called once per row, after the row is filled.
      writer->advance();
    }
  });
}

// Values run from 0 to 254.9 in steps of a tenth, so that rounding matters at the integer depths.
// Pixel (1, 0) of channel 0 is 3.7, which is 4 in 8 bits and round(950.9) = 951 in 16 bits.
Planes WorkingPicture(int width, int height) {
  Planes picture{width, height, 3, {}};
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) picture.values.push_back(((x * 37 + y * 101 + c * 59 + x * y * 7) % 2550) / 10.0);
  return picture;
}

// Standard error is merged into the text, so a complaint by the tool shows up in the failure
// message. If the pipe cannot be opened the text is empty, and a search for an expected phrase
// fails.
std::string TIFFInfo(const std::string& path) {
  std::string tiffinfo = image_test::FindProgram("tiffinfo");
  std::string text;
  FILE* pipe = popen((Quoted(tiffinfo) + " " + Quoted(path) + " 2>&1").c_str(), "r");
  if (!pipe) return text;
  // A longer line simply arrives in several pieces, which are joined again.
  char line[512];
  while (fgets(line, sizeof line, pipe)) text += line;
  pclose(pipe);
  return text;
}

// Raw samples as ImageMagick decodes a file: 8-bit, 16-bit (host order) or float.
std::vector<double> DecodeWithImageMagick(const std::string& convert, const std::string& path, const std::string& kind,
                                          const std::string& raw) {
  // Any kind other than "8" and "16" is decoded as 32-bit float.
  std::string options = kind == "8" ? "-depth 8" : kind == "16" ? "-depth 16 -endian LSB"
                                                                  : "-depth 32 -endian LSB -define quantum:format=floating-point";
  // A failed conversion returns no values, which the caller notices by the count.
  std::vector<double> values;
  if (!RunQuietly(Quoted(convert) + " " + Quoted(path) + " " + options + " rgb:" + Quoted(raw))) return values;
  std::vector<unsigned char> bytes = ReadBytes(raw);
  size_t size = kind == "8" ? 1 : kind == "16" ? 2 : 4;
  // The condition on the end drops an incomplete last sample instead of reading past the buffer.
  for (size_t i = 0; i + size <= bytes.size(); i += size) {
    if (size == 1) {
      values.push_back(bytes[i]);
    } else if (size == 2) {
      // Low byte first, as -endian LSB asks: the bytes 34 12 (hex) give 1234.
      values.push_back(bytes[i] | bytes[i + 1] << 8);
    } else {
      // The four bytes are copied as they stand, so the host must be little-endian like the raw
      // file.
      float f;
      memcpy(&f, &bytes[i], 4);
      values.push_back(f);
    }
  }
  return values;
}

// Our files, every depth and compression, read by tiffinfo, ImageMagick and tiffcp + our reader.
TEST(TIFFImage, WrittenFilesAreReadByLibtiffToolsAndImageMagick) {
  // All the tools are looked up before any file is written, so the test is either run whole or
  // skipped.
  std::string convert = image_test::ImageMagick();
  std::string tiffcp = image_test::FindProgram("tiffcp");
  if (convert.empty() || tiffcp.empty() || image_test::FindProgram("tiffinfo").empty())
    GTEST_SKIP() << "needs ImageMagick's convert and libtiff's tools (Debian packages imagemagick, libtiff-tools)";
  // The kind chooses the decoding and the tolerance, while bits and scheme are phrases to be found
  // in tiffinfo's output. An empty compression leaves the choice to the writer: LZW is expected
  // for integer depths and none for float.
  struct Case {
    OutputDepth depth;
    const char* kind;
    const char* compression;
    bool bigFile;
    const char* bits;
    const char* scheme;
  };
  const std::vector<Case> cases = {
      {OutputDepth::kFormatDefault, "8", "", false, "Bits/Sample: 8", "LZW"},
      {OutputDepth::k8Bit, "8", "none", false, "Bits/Sample: 8", "None"},
      {OutputDepth::k8Bit, "8", "deflate", true, "Bits/Sample: 8", "AdobeDeflate"},
      {OutputDepth::k16Bit, "16", "", false, "Bits/Sample: 16", "LZW"},
      {OutputDepth::k16Bit, "16", "deflate", false, "Bits/Sample: 16", "AdobeDeflate"},
      {OutputDepth::k16Bit, "16", "none", true, "Bits/Sample: 16", "None"},
      {OutputDepth::kFloat, "float", "", false, "Bits/Sample: 32", "None"},
      {OutputDepth::kFloat, "float", "lzw", true, "Bits/Sample: 32", "LZW"},
      {OutputDepth::kFloat, "float", "deflate", false, "Bits/Sample: 32", "AdobeDeflate"},
  };
  ScratchDir scratch;
  Planes picture = WorkingPicture(45, 19);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.compression + (c.bigFile ? " big" : ""));
    OutputImageOptions options;
    options.depth = c.depth;
    options.compression = c.compression;
    options.bigFile = c.bigFile;
    // Each case writes to the same path, so a new file has to replace the previous one completely.
    const std::string path = scratch.file("written.tif");
    WriteThroughFactory(path, options, picture);
    std::string info = TIFFInfo(path);
    EXPECT_NE(info.find(c.bits), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("Compression Scheme: ") + c.scheme), std::string::npos) << info;
    // The version number follows the two byte-order marks, low byte first in a little-endian file:
    // 42 for classic TIFF, 43 for BigTIFF.
    EXPECT_EQ(ReadBytes(path)[2], c.bigFile ? 43 : 42);

    // The stored samples: round(v), round(v x 257), v / 255.
    std::vector<double> decoded = DecodeWithImageMagick(convert, path, c.kind, scratch.file("magick.raw"));
    // Stops before the loop when the conversion failed or the size is wrong, so the indexes below
    // stay valid.
    ASSERT_EQ(decoded.size(), picture.values.size());
    // Halves are rounded up: a value of 0.5 would be stored as 1 in 8 bits and, from 128.5, as 129
    // in 16 bits.
    for (size_t i = 0; i < decoded.size(); i++) {
      double v = picture.values[i];
      if (std::string(c.kind) == "8") ASSERT_EQ(decoded[i], std::floor(v + 0.5)) << i;
      else if (std::string(c.kind) == "16") ASSERT_EQ(decoded[i], std::floor(v * 257 + 0.5)) << i;
      else ASSERT_NEAR(decoded[i], v / 255, 2e-5) << i;  // ImageMagick holds 16-bit quanta
    }

    // Copied by tiffcp into tiles of separate planes, it reads back as written.
    const std::string tiled = scratch.file("tiled.tif");
    // The copy is recompressed with deflate in 16 x 16 tiles, so the 45 x 19 picture comes back
    // from 3 x 2 tiles with padding at the right and bottom.
    ASSERT_TRUE(RunQuietly(Quoted(tiffcp) + " -c zip -t -w 16 -l 16 " + Quoted(path) + " " + Quoted(tiled)));
    Planes back = ReadThroughFactory<float>(tiled);
    // Storing loses at most half a step: 0.5 in 8 bits, and 0.5 / 257, about 0.002, in 16 bits.
    // The extra 1e-4 allows for single precision.
    double tolerance = std::string(c.kind) == "8" ? 0.5 : std::string(c.kind) == "16" ? 0.5 / 257 + 1e-4 : 1e-4;
    ExpectNear(back, picture, tolerance);
  }
}

// RGBA output: the fourth plane is stored as unassociated alpha at the file's depth (TIFF at 8, 16
// and float, PNG at 8 and 16 bits), seen so by ImageMagick and by the reader; formats without
// alpha refuse it.
TEST(TIFFImage, AlphaIsWrittenAsUnassociatedCoverage) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  const int width = 21, height = 9;
  Planes picture{width, height, 4, {}};
  // Colours vary with x, y and channel, while alpha is a plain ramp from 0 to 20 * 12 = 240. All
  // values are whole numbers, which each depth used here can hold without visible loss.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 4; c++) picture.values.push_back(c < 3 ? (x * 11 + y * 29 + c * 70) % 256 : x * 12);
  // The full value is what ImageMagick's raw samples reach at complete coverage, and it also tells
  // their size. It describes the decoded data, not the file: the float TIFF is decoded to 16 bits.
  struct Case {
    const char* file;
    OutputDepth depth;
    const char* magick;
    double full;
  };
  const Case cases[] = {{"alpha.tif", OutputDepth::k8Bit, "-depth 8", 255},
                        {"alpha.tif", OutputDepth::k16Bit, "-depth 16 -endian LSB", 65535},
                        {"alpha.tif", OutputDepth::kFloat, "-depth 16 -endian LSB", 65535},
                        {"alpha.png", OutputDepth::k8Bit, "-depth 8", 255},
                        {"alpha16.png", OutputDepth::k16Bit, "-depth 16 -endian LSB", 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.magick);
    OutputImageOptions options;
    options.depth = c.depth;
    options.alpha = true;
    const std::string path = scratch.file(c.file);
    // The writer is destroyed when the lambda ends, so the file is finished before tiffinfo, the
    // reader and ImageMagick open it.
    image_test::StdoutOf([&] {
      std::unique_ptr<StreamingGrid> writer = OpenOutputImage(options, path.c_str(), width, height);
      ASSERT_NE(writer, nullptr);
      // Four channels of 4-byte floats make 16 bytes per pixel, 336 for this width. The check
      // comes before the rows are filled, since a row sized for three channels would be overrun by
      // the fourth.
      ASSERT_EQ(writer->rowSize(), width * 16);
      for (int y = 0; y < height; y++) {
        float* planes = static_cast<float*>((*writer)[y]);
        for (int x = 0; x < width; x++)
          for (int ch = 0; ch < 4; ch++) planes[ch * width + x] = static_cast<float>(picture.at(x, y, ch));
        writer->advance();
      }
    });
    // tiffinfo understands just TIFF, so the PNG cases rely on the two decoders below.
    if (GetFileExtension(path) == "tif") {
      EXPECT_NE(TIFFInfo(path).find("unassoc-alpha"), std::string::npos) << TIFFInfo(path);
    }
    // Compares all four channels. The colours must come back undivided and unmultiplied, even
    // where coverage is 0.
    ExpectNear(ReadThroughFactory<float>(path), picture, 1e-3);
    ASSERT_TRUE(RunQuietly(Quoted(convert) + " " + Quoted(path) + " " + c.magick + " rgba:" + Quoted(scratch.file("a.raw"))));
    std::vector<unsigned char> bytes = ReadBytes(scratch.file("a.raw"));
    // Bytes per raw sample, 2 when the full value exceeds 255.
    const size_t size = c.full > 255 ? 2 : 1;
    ASSERT_EQ(bytes.size(), picture.values.size() * size);
    // Begins at the fourth sample and steps by a whole pixel, so that alpha alone is compared.
    for (size_t i = 3; i < picture.values.size(); i += 4) {
      // The index counts samples, so 16-bit ones are at twice that offset: sample 3 is in bytes 6
      // and 7, low byte first. The coverage 240 is stored as 61680, which scales back to 240.
      double stored = size == 1 ? bytes[i] : (bytes[2 * i] | bytes[2 * i + 1] << 8);
      ASSERT_NEAR(stored / c.full * 255, picture.values[i], 1e-3) << i;
    }
  }
  // The request for alpha must be refused with a null writer and exactly one message, rather than
  // writing a picture that silently lacks it.
  OutputImageOptions options;
  options.alpha = true;
  // Declared outside the lambda so that the result can be checked after the capture ends.
  std::unique_ptr<StreamingGrid> writer;
  std::string err = image_test::StderrOf([&] { writer = OpenOutputImage(options, scratch.file("alpha.jpg").c_str(), 4, 4); });
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(err, "Output file extension jpg stores no alpha\n");
}

// Files made by ImageMagick and PIL, in their ways, read as their decoders see them.
TEST(TIFFImage, FilesMadeByImageMagickAndPILAreRead) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  struct Case {
    const char* name;
    const char* options;
    // The number of channels the reader must deliver. Grey files have 3, since grey is repeated in
    // each colour.
    int channels;
    const char* kind;
  };
  // The -fx expressions make alpha a ramp across the columns (i/w) or down the rows (j/h), so a
  // misplaced alpha plane would be noticed.
  const std::vector<Case> cases = {
      {"rgb8_lzw", "-depth 8 -compress lzw", 3, "8"},
      {"rgba8_zip", "-depth 8 -compress zip -alpha set -channel A -fx 'i/w' +channel", 4, "8"},
      {"rgb16_zip", "-depth 16 -compress zip", 3, "16"},
      {"rgba16_lzw_separate", "-depth 16 -compress lzw -interlace plane -alpha set -channel A -fx 'j/h' +channel", 4, "16"},
      {"rgbf_zip", "-define quantum:format=floating-point -depth 32 -compress zip", 3, "float"},
      {"rgb8_jpeg", "-depth 8 -compress jpeg -quality 98", 3, "8"},
      {"grey16_tiled", "-depth 16 -colorspace gray -define tiff:tile-geometry=16x16", 3, "16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.file(std::string(c.name) + ".tif");
    ASSERT_TRUE(RunQuietly(Quoted(convert) + " -size 33x17 gradient:orange-navy -swirl 90 " + c.options + " " +
                           Quoted(path)));
    // The raw output has the channel count expected from the reader, so both can be compared value
    // by value.
    std::string map = c.channels == 4 ? "rgba" : "rgb";
    std::string kind = c.kind;
    std::string options = kind == "8" ? "-depth 8" : kind == "16" ? "-depth 16 -endian LSB"
                                                                    : "-depth 32 -endian LSB -define quantum:format=floating-point";
    ASSERT_TRUE(RunQuietly(Quoted(convert) + " " + Quoted(path) + " " + options + " " + map + ":" +
                           Quoted(scratch.file("magick.raw"))));
    std::vector<unsigned char> bytes = ReadBytes(scratch.file("magick.raw"));
    // The values are filled from ImageMagick's own decoding of the file, not from the source
    // picture. Losses made while writing, as by JPEG, therefore do not count against the reader.
    Planes expected{33, 17, c.channels, {}};
    size_t size = kind == "8" ? 1 : kind == "16" ? 2 : 4;
    // Brings each kind to the working range: 8-bit samples as they are, 16-bit ones divided by 257
    // (65535 gives 255), floats multiplied by 255. If the raw file is short, ExpectNear fails on
    // the number of values.
    for (size_t i = 0; i + size <= bytes.size(); i += size) {
      if (size == 1) expected.values.push_back(bytes[i]);
      else if (size == 2) expected.values.push_back((bytes[i] | bytes[i + 1] << 8) / 257.0);
      else {
        float f;
        memcpy(&f, &bytes[i], 4);
        expected.values.push_back(f * 255.0);
      }
    }
    // libjpeg versions may differ by a level in the colour conversion.
    ExpectNear(ReadThroughFactory<float>(path), expected, std::string(c.name) == "rgb8_jpeg" ? 1.01 : 1e-3);
  }

  // The ImageMagick cases have been checked by now, so a missing PIL skips just the rest.
  std::string python = image_test::PythonWithPIL();
  if (python.empty()) GTEST_SKIP() << "Python's PIL is not installed (Debian package python3-pil)";
  for (const char* mode : {"RGB", "RGBA"}) {
    SCOPED_TRACE(mode);
    const int channels = std::string(mode) == "RGBA" ? 4 : 3;
    image_test::Picture source = image_test::PatternPicture(23, 11, channels, 7);
    const std::string raw = scratch.file("pil.raw"), path = scratch.file(std::string("pil_") + mode + ".tif");
    image_test::WriteBytes(raw, source.samples);
    ASSERT_TRUE(RunQuietly(Quoted(python) + " " + Quoted(image_test::PILTool()) + " encode " + mode + " 23 11 " +
                           Quoted(raw) + " " + Quoted(path)));
    // 8-bit samples are already working values, so the source serves as the expectation and must
    // be matched exactly.
    Planes expected{23, 11, channels, std::vector<double>(source.samples.begin(), source.samples.end())};
    ExpectNear(ReadThroughFactory<float>(path), expected, 0);
    // PIL reads what we write, too.
    const std::string ours = scratch.file("ours.tif");
    // Just the colours are written, undivided by any alpha, and the default options store 8 bits.
    // PIL must therefore return the source without its channel 3.
    WriteThroughFactory(ours, OutputImageOptions(), ReadThroughFactory<float>(path));
    ASSERT_TRUE(image_test::DecodeWithPIL(python, ours, "RGB", scratch.file("back.rgb")));
    EXPECT_EQ(ReadBytes(scratch.file("back.rgb")), image_test::DropChannel(source, 3).samples);
  }
}

// Damaged and hostile files end the run with one line naming the file and status 1, never a crash.
TEST(TIFFImage, DamagedAndHostileFilesAreRefusedWithOneLine) {
  ScratchDir scratch;
  tiff_test::Layout layout;
  layout.width = 40;
  layout.height = 30;
  layout.compression = COMPRESSION_LZW;
  const std::string good = scratch.file("good.tif");
  ASSERT_TRUE(tiff_test::WriteTIFF(good, layout, FileSamples(layout)));
  // A valid file, from which the truncated cases are cut.
  std::vector<unsigned char> whole = ReadBytes(good);

  // A hand-made 8-bit RGB header; each case changes what it must.
  auto header = [](uint32_t width, uint32_t height, uint32_t stripOffset, uint32_t stripBytes) {
    tiff_test::HostileTIFF file;
    file.tag(TIFFTAG_IMAGEWIDTH, TIFF_LONG, width);
    file.tag(TIFFTAG_IMAGELENGTH, TIFF_LONG, height);
    file.tag(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 8);
    file.tag(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISBLACK);
    file.tag(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, height);
    file.tag(TIFFTAG_STRIPOFFSETS, TIFF_LONG, stripOffset);
    file.tag(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, stripBytes);
    return file;
  };
  // All but the tile width is plausible, 256 bytes being one 16 x 16 tile, so the zero is what has
  // to be caught, before anything is divided by it.
  tiff_test::HostileTIFF zeroTile;
  zeroTile.tag(TIFFTAG_IMAGEWIDTH, TIFF_LONG, 16);
  zeroTile.tag(TIFFTAG_IMAGELENGTH, TIFF_LONG, 16);
  zeroTile.tag(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 8);
  zeroTile.tag(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISBLACK);
  zeroTile.tag(TIFFTAG_TILEWIDTH, TIFF_LONG, 0);
  zeroTile.tag(TIFFTAG_TILELENGTH, TIFF_LONG, 16);
  zeroTile.tag(TIFFTAG_TILEOFFSETS, TIFF_LONG, 8);
  zeroTile.tag(TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, 256);
  // The 24 bytes are exactly 4 x 4 samples of 12 bits, so the depth is the reason for refusal and
  // not missing data. Setting the tag again replaces the 8 from the header.
  tiff_test::HostileTIFF twelveBit = header(4, 4, 8, 24);
  twelveBit.tag(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 12);
  // 64 bytes are enough for 4 x 4 pixels of four samples, so the file is refused for its colour
  // model.
  tiff_test::HostileTIFF cmyk = header(4, 4, 8, 64);
  cmyk.tag(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_SEPARATED);
  cmyk.tag(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 4);
  std::vector<unsigned char> random(3000);
  // A fixed start value gives the same bytes in every run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition, and bits from the middle are taken because the lowest
  // bits of such a generator repeat quickly.
  uint32_t state = 12345;
  for (unsigned char& byte : random) byte = static_cast<unsigned char>((state = state * 1103515245 + 12345) >> 16);
  // A valid header pointing to a directory at offset 8 gets the file past the first check, so the
  // random bytes are parsed as directory entries.
  random[0] = 'I', random[1] = 'I', random[2] = 42, random[3] = 0, random[4] = 8, random[5] = random[6] = random[7] = 0;

  struct Refused {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  // The first cut loses the directory, which libtiff wrote after the pixels, and the second ends
  // inside the 8-byte header. The width 2^31 is one more than a signed 32-bit int can hold. The
  // short strip has 40 of the 256 bytes its picture needs.
  const std::vector<Refused> cases = {
      {"truncated", std::vector<unsigned char>(whole.begin(), whole.begin() + whole.size() / 3)},
      {"truncated_header", std::vector<unsigned char>(whole.begin(), whole.begin() + 6)},
      {"width_2_31", header(0x80000000u, 2, 8, 64).bytes(std::vector<unsigned char>(64, 7))},
      {"height_4_billion", header(2, 0xfffffff0u, 8, 64).bytes(std::vector<unsigned char>(64, 7))},
      {"tile_width_0", zeroTile.bytes(std::vector<unsigned char>(256, 9))},
      {"strip_offset_past_end", header(16, 16, 1u << 30, 256).bytes(std::vector<unsigned char>(16, 1))},
      {"strip_shorter_than_image", header(16, 16, 8, 40).bytes(std::vector<unsigned char>(40, 1))},
      {"twelve_bit", twelveBit.bytes(std::vector<unsigned char>(24, 1))},
      {"cmyk", cmyk.bytes(std::vector<unsigned char>(64, 1))},
      {"random_bytes", random},
      {"not_a_tiff", std::vector<unsigned char>(200, 'x')},
      {"empty", {}},
  };
  for (const Refused& refused : cases) {
    const std::string path = scratch.file(std::string(refused.name) + ".tif");
    image_test::WriteBytes(path, refused.bytes);
    // Float and int rows are separate instantiations of the reader, so each must refuse the file
    // by itself.
    for (bool asInt : {false, true}) {
      // A refusal ends the process, so the read runs in a child and the test looks at how that
      // ended.
      image_test::ChildOutcome outcome = RunInChild([&] {
        if (asInt) ReadThroughFactory<int>(path);
        else ReadThroughFactory<float>(path);
      });
      EXPECT_TRUE(outcome.failedCleanly()) << refused.name << ": status " << outcome.status << " signal "
                                           << outcome.signal << ": " << outcome.err;
      EXPECT_FALSE(outcome.sanitizerSpoke()) << refused.name << ": " << outcome.err;
      // One line, naming the file (a warning about the same file may come first).
      std::string err = outcome.err;
      // Drops the first line if the text begins with a warning. Without a line break, find returns
      // npos, which wraps to 0 when 1 is added; the text then stays whole and fails the count
      // below.
      if (err.rfind("Warning: ", 0) == 0) err = err.substr(err.find('\n') + 1);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << refused.name << ": " << outcome.err;
      EXPECT_NE(err.find(path), std::string::npos) << refused.name << ": " << outcome.err;
    }
  }
}

// Files that could pass 4 GiB (in the worst case of their compression) are made BigTIFF.
TEST(TIFFImage, BigTIFFWhenTheFileCouldPassFourGiB) {
  struct Case {
    // The products pass 32 bits: 36000 x 40000 x 3 is 4320000000, which would wrap to 25032704 and
    // look small. The function has to count in a wider type.
    uint32_t width, height;
    int channels, sampleBytes;
    TIFFCompression compression;
    bool big;
  };
  // Neighbouring cases lie close to the limit on either side: 36000 x 39000 x 3 is 4212000000
  // bytes, below 2^32 = 4294967296, and another thousand rows pass it. Just the decision is
  // tested, so no large file is made.
  const std::vector<Case> cases = {
      // Fractions of 2^32 bytes, counted with the worst growth of the compression.
      {36000, 39000, 3, 1, TIFFCompression::kNone, false},     // 0.981
      {36000, 40000, 3, 1, TIFFCompression::kNone, true},      // 1.006
      {36000, 26000, 3, 1, TIFFCompression::kLZW, false},      // 0.654 grown by half: 0.981
      {36000, 27000, 3, 1, TIFFCompression::kLZW, true},       // 1.018
      {20000, 17600, 3, 4, TIFFCompression::kDeflate, false},  // grown by 1%: 0.993
      {20000, 17800, 3, 4, TIFFCompression::kDeflate, true},   // 1.005
      {18000, 14000, 4, 4, TIFFCompression::kNone, false},     // 0.939
      {18000, 15000, 4, 4, TIFFCompression::kNone, true},      // 1.006
      {1, 1, 3, 1, TIFFCompression::kNone, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TIFFNeedsBigTIFF(c.width, c.height, c.channels, c.sampleBytes, c.compression), c.big)
        << c.width << " x " << c.height << " x " << c.channels << " x " << c.sampleBytes;
}

// The failure ends the process, so it is provoked in a child, which works in the same scratch
// directory.
TEST(TIFFImage, FailedWriteLeavesNoFile) {
  ScratchDir scratch;
  const std::string path = scratch.file("empty.tif");
  image_test::ChildOutcome outcome = RunInChild([&] {
    // A width of 0 makes the construction itself fail, before any row is written.
    TIFFWImageStream<float, uint16_t> writer(path.c_str(), 0, 3, TIFFWriteParameters(TIFFCompression::kDefault, false));
  });
  EXPECT_TRUE(outcome.failedCleanly());
  EXPECT_NE(outcome.err.find(path), std::string::npos) << outcome.err;
  // The directory must be empty, so neither the named file nor a temporary one under another name
  // may remain.
  EXPECT_TRUE(scratch.entries().empty());
}

}  // namespace
