// PNG writing and reading: round trips, files checked by and made with independent programs, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/png_image.h"
#include "image_test_support.h"

using image_test::Picture;
using image_test::ReadBytes;
using image_test::RunInChild;
using image_test::ScratchDir;

namespace {

// Offsets in a PNG of the header chunk's fields.
constexpr size_t kBitDepthOffset = 24;
// The file signature takes 8 bytes and the length and type of the first chunk take 4 each, so the
// header fields start at 16. Width and height fill 16 to 23, which puts the bit depth at 24 and
// the colour type at 25.
constexpr size_t kColorTypeOffset = 25;
// Bytes 26 and 27 hold the compression and filter methods. This is the largest of the three
// offsets, so a file longer than it can be indexed with the other two as well.
constexpr size_t kInterlaceOffset = 28;

// Writes the picture through float rows and returns the path. The writer's lifetime ends inside
// the lambda, so its destructor is done before a caller opens the file.
std::string WritePNG(const std::string& path, const Picture& picture) {
  image_test::StdoutOf([&] {
    PNGWImageStream<float> writer(path.c_str(), picture.width, picture.height, 0);
    image_test::WritePicture(writer, picture);
  });
  return path;
}

// Reads a whole file as four channels and, if asked, hands back what the reader printed. StdoutOf
// returns that text, so the picture has to leave the lambda through the captured variable. A
// caller that passes no string just drops the output.
template <class Real>
Picture ReadPNG(const std::string& path, std::string* printed = nullptr) {
  Picture picture;
  std::string out = image_test::StdoutOf([&] {
    int width = 0, height = 0;
    PNGRImageStream<Real> reader(path.c_str(), width, height);
    // Four channels of four-byte values make 16 bytes a pixel: a picture 11 wide has rows of 176
    // bytes. Files without alpha are held to the same size, since the reader adds that channel.
    EXPECT_EQ(reader.rowSize(), width * 16);
    picture = image_test::ReadPicture<Real>(reader, width, 4);
  });
  if (printed) *printed = out;
  return picture;
}

// The picture as the reader must deliver it: RGB expanded from grey, alpha from the file or full coverage.
Picture AsDelivered(const Picture& source, bool sourceHasAlpha) {
  Picture result{source.width, source.height, 4, {}};
  for (int y = 0; y < source.height; y++) {
    for (int x = 0; x < source.width; x++) {
      // Alpha is taken off before counting colours: grey with alpha has 2 - 1 = 1 and is grey,
      // while RGBA has 4 - 1 = 3 and is not.
      bool grey = source.channels - (sourceHasAlpha ? 1 : 0) == 1;
      // A grey source gives its channel 0 three times over.
      for (int c = 0; c < 3; c++) result.samples.push_back(source.at(x, y, grey ? 0 : c));
      // Alpha is the last channel of the source, index 1 for grey with alpha and 3 for RGBA;
      // without one the pixel gets 255.
      result.samples.push_back(sourceHasAlpha ? source.at(x, y, source.channels - 1) : 255);
    }
  }
  return result;
}

TEST(PNGImage, WrittenFileIsEightBitRGBAndReadsBackFullyCovered) {
  ScratchDir scratch;
  Picture picture = image_test::PatternPicture(11, 6, 3);
  std::string path = WritePNG(scratch.file("pattern.png"), picture);
  std::vector<unsigned char> bytes = ReadBytes(path);
  // The three header bytes are indexed next, so a short or missing file must stop the test here.
  ASSERT_GT(bytes.size(), kInterlaceOffset);
  EXPECT_EQ(bytes[kBitDepthOffset], 8);
  // In PNG, colour type 2 is plain RGB, so the file stores no alpha and the 255 found on reading
  // back comes from the reader.
  EXPECT_EQ(bytes[kColorTypeOffset], 2);
  EXPECT_EQ(bytes[kInterlaceOffset], 0);
  Picture expected = AsDelivered(picture, false);
  Picture asInts = ReadPNG<int>(path);
  Picture asFloats = ReadPNG<float>(path);
  EXPECT_EQ(asInts.samples, expected.samples);
  EXPECT_EQ(asFloats.samples, expected.samples);
}

TEST(PNGImage, PaddedWriterStoresOnlyTheImage) {
  ScratchDir scratch;
  const std::string path = scratch.file("padded.png");
  Picture picture = image_test::PatternPicture(5, 3, 3);
  image_test::StdoutOf([&] {
    // The padded size 8 x 8 is followed by the size to store, 5 x 3. PNG loses nothing, so the
    // check below can ask for equal samples where the JPEG test needs a tolerance.
    PNGWImageStream<float> writer(path.c_str(), 8, 8, 5, 3, 0);
    image_test::WritePicture(writer, picture);
  });
  Picture read = ReadPNG<int>(path);
  EXPECT_EQ(read.width, 5);
  EXPECT_EQ(read.height, 3);
  EXPECT_EQ(read.samples, AsDelivered(picture, false).samples);
}

TEST(PNGImage, IndependentDecodersReadTheWrittenFile) {
  ScratchDir scratch;
  Picture picture = image_test::PatternPicture(13, 7, 3, 5);
  picture.samples[0] = 255;  // the first pixel is (255, 128, 0)
  picture.samples[1] = 128;
  picture.samples[2] = 0;
  std::string path = WritePNG(scratch.file("written.png"), picture);
  std::string convert = image_test::ImageMagick();
  std::string python = image_test::PythonWithPIL();
  // One decoder is enough to run the test. It is skipped only when both are absent, and each block
  // below checks for its own program.
  if (convert.empty() && python.empty())
    GTEST_SKIP() << "neither ImageMagick's convert nor Python's PIL is installed (imagemagick, python3-pil)";
  if (!convert.empty()) {
    ASSERT_TRUE(image_test::DecodeWithImageMagick(convert, path, 3, scratch.file("magick.rgb")));
    EXPECT_EQ(ReadBytes(scratch.file("magick.rgb")), picture.samples);
  }
  if (!python.empty()) {
    ASSERT_TRUE(image_test::DecodeWithPIL(python, path, "RGB", scratch.file("pil.rgb")));
    EXPECT_EQ(ReadBytes(scratch.file("pil.rgb")), picture.samples);
  }
}

TEST(PNGImage, ReadsEveryEightBitColourTypeMadeByPIL) {
  std::string python = image_test::PythonWithPIL();
  if (python.empty()) GTEST_SKIP() << "Python's PIL is not installed (Debian package python3-pil)";
  // Mode is the name PIL uses for the pixel layout and colorType the number that must then stand
  // in the PNG header. The alpha flag tells AsDelivered whether the last channel is coverage or
  // colour.
  struct Kind {
    const char* mode;
    int channels;
    bool alpha;
    int colorType;
  };
  const std::vector<Kind> kinds = {
      {"RGB", 3, false, 2}, {"RGBA", 4, true, 6}, {"L", 1, false, 0}, {"LA", 2, true, 4},
  };
  ScratchDir scratch;
  const int width = 9, height = 5;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.mode);
    Picture source = image_test::PatternPicture(width, height, kind.channels, kind.channels);
    std::string raw = scratch.file(std::string(kind.mode) + ".raw");
    std::string path = scratch.file(std::string(kind.mode) + ".png");
    image_test::WriteBytes(raw, source.samples);
    ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(python) + " " + image_test::Quoted(image_test::PILTool()) +
                                       " encode " + kind.mode + " " + std::to_string(width) + " " +
                                       std::to_string(height) + " " + image_test::Quoted(raw) + " " +
                                       image_test::Quoted(path)));
    std::vector<unsigned char> bytes = ReadBytes(path);
    ASSERT_GT(bytes.size(), kInterlaceOffset);
    // This checks the encoder, not the reader: had PIL stored another colour type, the comparison
    // below could pass without covering the intended one.
    ASSERT_EQ(bytes[kColorTypeOffset], kind.colorType);
    ASSERT_EQ(bytes[kBitDepthOffset], 8);
    std::string printed;
    EXPECT_EQ(ReadPNG<int>(path, &printed).samples, AsDelivered(source, kind.alpha).samples);
    // These four kinds must be read in silence; the palette test expects a printed line from the
    // float reader.
    EXPECT_EQ(printed, "");
  }
}

// Colour readers expand a palette with its transparency; index readers (label images) give the index.
TEST(PNGImage, PaletteFilesAreExpandedWithTheirTransparencyOrGiveTheirIndices) {
  std::string python = image_test::PythonWithPIL();
  if (python.empty()) GTEST_SKIP() << "Python's PIL is not installed (Debian package python3-pil)";
  ScratchDir scratch;
  const int width = 8, height = 4, transparentIndex = 3;
  Picture indices = image_test::PatternPicture(width, height, 1);
  // The palette is a picture 256 pixels wide and one high, so entry i is pixel (i, 0) and its raw
  // file has 768 bytes.
  Picture palette = image_test::PatternPicture(256, 1, 3, 11);
  std::string raw = scratch.file("indices.raw");
  std::string paletteRaw = scratch.file("palette.raw");
  image_test::WriteBytes(raw, indices.samples);
  image_test::WriteBytes(paletteRaw, palette.samples);
  for (bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "with transparency" : "opaque");
    std::string path = scratch.file(transparent ? "transparent.png" : "opaque.png");
    // For mode P the tool takes the palette file after the output path, and the index of the
    // transparent entry may follow as a last argument.
    std::string command = image_test::Quoted(python) + " " + image_test::Quoted(image_test::PILTool()) + " encode P " +
                          std::to_string(width) + " " + std::to_string(height) + " " + image_test::Quoted(raw) +
                          " " + image_test::Quoted(path) + " " + image_test::Quoted(paletteRaw);
    if (transparent) command += " " + std::to_string(transparentIndex);
    ASSERT_TRUE(image_test::RunQuietly(command));
    std::vector<unsigned char> bytes = ReadBytes(path);
    // Colour type 3 is the palette type. Without this check a file saved as RGB would pass the
    // colour comparison and leave the expansion untested.
    ASSERT_EQ(bytes[kColorTypeOffset], 3);
    ASSERT_EQ(bytes[kBitDepthOffset], 8);
    Picture expected{width, height, 4, {}}, expectedIndices{width, height, 4, {}};
    for (unsigned char index : indices.samples) {
      for (int c = 0; c < 3; c++) expected.samples.push_back(palette.at(index, 0, c));
      // Only alpha changes for the transparent entry: pixels with index 3 keep their palette
      // colour and get alpha 0, all others 255.
      expected.samples.push_back(transparent && index == transparentIndex ? 0 : 255);
      // An index reader repeats the index in the three colour channels, so index 3 becomes (3, 3,
      // 3, 255). Its alpha stays 255 even in the file with transparency.
      expectedIndices.samples.insert(expectedIndices.samples.end(), {index, index, index, 255});
    }
    std::string printed;
    // Float rows take the colour path and int rows the index path for the same file. ReadPNG
    // replaces the text in printed on each call, so each check sees the output of the read just
    // before it.
    EXPECT_EQ(ReadPNG<float>(path, &printed).samples, expected.samples);
    EXPECT_EQ(printed, "Expanding PNG color pallette\n");
    EXPECT_EQ(ReadPNG<int>(path, &printed).samples, expectedIndices.samples);
    EXPECT_EQ(printed, "");
  }
}

TEST(PNGImage, InterlacedFilesAreReadWhole) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  struct Kind {
    const char* map;
    int channels;
    int colorType;
  };
  for (const Kind& kind : {Kind{"rgb", 3, 2}, Kind{"rgba", 4, 6}}) {
    SCOPED_TRACE(kind.map);
    // Interlacing works on 8 x 8 tiles, and neither 13 nor 11 is a multiple of eight, so the
    // passes also have to deal with incomplete tiles at the right and bottom.
    const int width = 13, height = 11;
    Picture source = image_test::PatternPicture(width, height, kind.channels, 3);
    std::string raw = scratch.file("source.raw");
    std::string path = scratch.file(std::string("interlaced_") + kind.map + ".png");
    image_test::WriteBytes(raw, source.samples);
    // The prefix fixes the stored format. Without it ImageMagick may pick a smaller one, such as a
    // palette, and the colour type check below would fail.
    std::string prefix = kind.channels == 4 ? "PNG32:" : "PNG24:";
    ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(convert) + " -size " + std::to_string(width) + "x" +
                                       std::to_string(height) + " -depth 8 " + kind.map + ":" +
                                       image_test::Quoted(raw) + " -interlace PNG " + prefix +
                                       image_test::Quoted(path)));
    std::vector<unsigned char> bytes = ReadBytes(path);
    // Confirms that the file really is interlaced, since a plain one would give the same samples
    // and prove nothing.
    ASSERT_EQ(bytes[kInterlaceOffset], 1);
    ASSERT_EQ(bytes[kColorTypeOffset], kind.colorType);
    EXPECT_EQ(ReadPNG<int>(path).samples, AsDelivered(source, kind.channels == 4).samples);
  }
}

TEST(PNGImage, PhotoMatchesPILDecoding) {
  std::string python = image_test::PythonWithPIL();
  if (python.empty()) GTEST_SKIP() << "Python's PIL is not installed (Debian package python3-pil)";
  ScratchDir scratch;
  const std::string photo = std::string(PHOTO_DIR) + "/chelsea.png";
  ASSERT_TRUE(image_test::DecodeWithPIL(python, photo, "RGB", scratch.file("photo.rgb")));
  // The raw bytes carry no size, and only the samples of this picture are compared, so its width
  // and height stay 0. The size of the photo is checked on the reader's side.
  Picture reference{0, 0, 3, ReadBytes(scratch.file("photo.rgb"))};
  Picture read = ReadPNG<float>(photo);
  EXPECT_EQ(read.width, 451);
  EXPECT_EQ(read.height, 300);
  // PIL was asked for RGB, so the alpha that the reader adds is dropped before comparing.
  EXPECT_EQ(image_test::DropChannel(read, 3).samples, reference.samples);
}

// A PNG file of a header, a palette where the colour type needs one, and an empty data chunk,
// with correct checksums.
std::vector<unsigned char> HeaderOnlyPNG(uint32_t width, uint32_t height, int bitDepth, int colorType) {
  std::vector<unsigned char> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends one chunk: length, type, data and checksum. PNG numbers have the most significant byte
  // first, so the loops run i from 3 down to 0 and a length of 13 is stored as 0, 0, 0, 13.
  auto chunk = [&bytes](const char* type, const std::vector<unsigned char>& data) {
    for (int i = 3; i >= 0; i--) bytes.push_back(static_cast<unsigned char>(data.size() >> (8 * i)));
    // Taken after the length has been written, because the checksum covers the type and the data
    // but not the length.
    size_t start = bytes.size();
    bytes.insert(bytes.end(), type, type + 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    uLong crc = crc32(0L, bytes.data() + start, static_cast<uInt>(bytes.size() - start));
    for (int i = 3; i >= 0; i--) bytes.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  };
  std::vector<unsigned char> header;
  // Both sides are stored as given, zero included, so that a test can build a header that must be
  // refused.
  for (uint32_t value : {width, height})
    for (int i = 3; i >= 0; i--) header.push_back(static_cast<unsigned char>(value >> (8 * i)));
  // Bit depth, colour type and the three method bytes bring the header to 4 + 4 + 5 = 13 bytes.
  // The last 0 means not interlaced.
  header.insert(header.end(), {static_cast<unsigned char>(bitDepth), static_cast<unsigned char>(colorType), 0, 0, 0});
  chunk("IHDR", header);
  // A palette has three bytes for each of the 2^bitDepth entries: 3 << 8 is 768 bytes at depth 8.
  if (colorType == 3) chunk("PLTE", std::vector<unsigned char>(3 << bitDepth, 90));
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  // The closing chunk has no data, so its checksum covers just the four type letters and the chunk
  // takes 12 bytes in all.
  chunk("IEND", {});
  return bytes;
}

TEST(PNGImage, UnsupportedFilesEndTheRunWithTheReasonAndTheFile) {
  struct Refused {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* reason;
  };
  // The first case is a legal 16-bit header that is refused because the reader below uses the
  // default sample type. The second has an acceptable header but no rows behind it. The last two
  // never get as far as a PNG header.
  const std::vector<Refused> cases = {
      {"sixteen_bit_to_eight_bit_reader", HeaderOnlyPNG(4, 4, 16, 2), "bit depth 16"},
      {"no_data", HeaderOnlyPNG(4, 4, 8, 2), "(libpng: Not enough image data)"},
      {"zero_width", HeaderOnlyPNG(0, 4, 8, 2), "width"},
      {"not_a_png", std::vector<unsigned char>(64, 'x'), "Not a PNG file"},
      {"empty", {}, "(libpng: Read Error)"},
  };
  ScratchDir scratch;
  for (const Refused& refused : cases) {
    const std::string path = scratch.file(std::string(refused.name) + ".png");
    image_test::WriteBytes(path, refused.bytes);
    image_test::ChildOutcome outcome = RunInChild([&] {
      int width = 0, height = 0;
      PNGRImageStream<int> reader(path.c_str(), width, height);
      // The rows are walked too, so a file whose header is accepted still has to deliver its data
      // before the child can end normally.
      for (int y = 0; y < reader.rows(); y++) reader.advance();
    });
    EXPECT_TRUE(outcome.failedCleanly()) << refused.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(path), std::string::npos) << refused.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(refused.reason), std::string::npos) << refused.name << ": " << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << "one line: " << outcome.err;
  }
}

// Interleaved 16-bit samples as ImageMagick reads and writes them raw (least significant byte first).
std::vector<uint16_t> Samples16(const std::vector<unsigned char>& bytes) {
  // Two bytes make one sample; an odd byte at the end would be dropped by the division.
  std::vector<uint16_t> samples(bytes.size() / 2);
  // The shift binds tighter than the or, and both work in int, so no bits are lost: bytes 0x34,
  // 0x12 give 0x1234.
  for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

// The inverse of Samples16: 0x1234 becomes 0x34, 0x12. The order is spelled out by shifts, so it
// does not depend on the byte order of the machine.
std::vector<unsigned char> Bytes16(const std::vector<uint16_t>& samples) {
  std::vector<unsigned char> bytes;
  for (uint16_t sample : samples) bytes.insert(bytes.end(), {static_cast<unsigned char>(sample), static_cast<unsigned char>(sample >> 8)});
  return bytes;
}

// A 16-bit file made by ImageMagick reads its exact samples (int rows) and the working range
// (float rows, value / 257); written back at 16 bits, ImageMagick finds the same samples.
TEST(PNGImage, SixteenBitFilesRoundTripExactlyWithImageMagick) {
  std::string convert = image_test::ImageMagick();
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  ScratchDir scratch;
  const int width = 7, height = 5;
  // RGB and RGBA sources are both tried, since the reader gives four channels either way and must
  // add alpha in one case and keep it in the other.
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    std::vector<uint16_t> source;
    // Scatters the samples over the 16-bit range: i = 0, 1, 2 give 17, 40520 and 81023 - 65536 =
    // 15487. High and low bytes both vary, so a swapped or dropped byte shows up.
    for (int i = 0; i < width * height * channels; i++) source.push_back(static_cast<uint16_t>((i * 40503u + 17) % 65536));
    const std::string raw = scratch.file("source.raw"), path = scratch.file("deep.png");
    image_test::WriteBytes(raw, Bytes16(source));
    const std::string map = channels == 4 ? "rgba:" : "rgb:";
    // The byte order option has to match Bytes16, and PNG48 and PNG64 ask for 16 bits a channel
    // without and with alpha.
    ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(convert) + " -size " + std::to_string(width) + "x" +
                                       std::to_string(height) + " -depth 16 -endian LSB " + map +
                                       image_test::Quoted(raw) + (channels == 4 ? " PNG64:" : " PNG48:") +
                                       image_test::Quoted(path)));
    ASSERT_EQ(ReadBytes(path)[kBitDepthOffset], 16);

    std::vector<int> asInts;
    std::vector<float> asFloats;
    int readWidth = 0, readHeight = 0;
    {
      // The second template argument selects 16-bit samples. Both readers are open on the same
      // file and go through it in step, one giving ints and the other floats.
      PNGRImageStream<int, uint16_t> reader(path.c_str(), readWidth, readHeight);
      PNGRImageStream<float, uint16_t> floats(path.c_str(), readWidth, readHeight);
      ASSERT_EQ(readWidth, width);
      for (int y = 0; y < height; y++) {
        const int* row = static_cast<const int*>(reader[y]);
        const float* floatRow = static_cast<const float*>(floats[y]);
        for (int x = 0; x < width; x++)
          for (int c = 0; c < 4; c++) {
            // Rows hold one plane per channel, while the vectors collect whole pixels: with width
            // 7, green of pixel 2 is slot 1 * 7 + 2 = 9 of the row.
            asInts.push_back(row[c * width + x]);
            asFloats.push_back(floatRow[c * width + x]);
          }
        // Both readers move on only after the row has been copied, since the row pointers were
        // taken for the current y.
        reader.advance();
        floats.advance();
      }
    }
    for (int i = 0; i < width * height; i++)
      for (int c = 0; c < 4; c++) {
        // The source has 3 or 4 samples a pixel, the delivered data 4. Alpha missing from the file
        // must read as full 16-bit coverage, 65535, which is 255 in the float rows.
        int expected = c < channels ? source[static_cast<size_t>(i) * channels + c] : 65535;
        ASSERT_EQ(asInts[static_cast<size_t>(i) * 4 + c], expected) << "pixel " << i << " channel " << c;
        EXPECT_FLOAT_EQ(asFloats[static_cast<size_t>(i) * 4 + c], expected / 257.0f);
      }

    const std::string written = scratch.file("written.png");
    image_test::StdoutOf([&] {
      // The float values written here are the ones just read, so the writer has to undo the
      // division by 257 exactly: 65535 arrives as 255 and must be stored as 65535 again.
      PNGWImageStream<float, uint16_t> writer(written.c_str(), width, height, 0);
      for (int y = 0; y < height; y++) {
        // The writer takes three planes, so alpha is left out when the interleaved values, four a
        // pixel, are spread over the row.
        float* planes = static_cast<float*>(writer[y]);
        for (int x = 0; x < width; x++)
          for (int c = 0; c < 3; c++) planes[c * width + x] = asFloats[(static_cast<size_t>(y) * width + x) * 4 + c];
        writer.advance();
      }
    });
    EXPECT_EQ(ReadBytes(written)[kBitDepthOffset], 16);
    ASSERT_TRUE(image_test::RunQuietly(image_test::Quoted(convert) + " " + image_test::Quoted(written) +
                                       " -depth 16 -endian LSB rgb:" + image_test::Quoted(scratch.file("back.raw"))));
    std::vector<uint16_t> back = Samples16(ReadBytes(scratch.file("back.raw")));
    // 7 * 5 pixels with three channels make 105 samples. A shorter file must stop the test before
    // the loop indexes it.
    ASSERT_EQ(back.size(), static_cast<size_t>(width * height * 3));
    // The strides differ: the data read back has three samples a pixel, the source 3 or 4, and the
    // source's alpha is passed over.
    for (int i = 0; i < width * height; i++)
      for (int c = 0; c < 3; c++)
        ASSERT_EQ(back[static_cast<size_t>(i) * 3 + c], source[static_cast<size_t>(i) * channels + c]) << "pixel " << i;
  }
}

TEST(PNGImage, WriterFailureEndsTheRunAndLeavesNoFile) {
  ScratchDir scratch;
  const std::string path = scratch.file("empty.png");
  // No row is needed to provoke the failure: a width of zero is refused when the header is
  // written.
  image_test::ChildOutcome outcome = RunInChild([&] { PNGWImageStream<float> writer(path.c_str(), 0, 3, 0); });
  EXPECT_TRUE(outcome.failedCleanly());
  EXPECT_EQ(outcome.err, "Failed to write PNG file: " + path + " (libpng: Invalid IHDR data)\n");
  // The directory must be empty afterwards, so no partial file may remain under any name.
  EXPECT_TRUE(scratch.entries().empty());
}

}  // namespace
