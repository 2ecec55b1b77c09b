// Raw typed image files: exact layout, round trips for every sample type and refusal of bad headers.
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/raw_image.h"
#include "image_test_support.h"

using image_test::ReadBytes;
using image_test::RunInChild;
using image_test::ScratchDir;
using image_test::WriteBytes;

namespace {

// Appends four bytes, least significant first: 3 gives 3, 0, 0, 0. The value is made unsigned
// before shifting, so a negative size such as -1 becomes four 0xff bytes.
void AppendInt32(std::vector<unsigned char>& bytes, int32_t value) {
  for (int i = 0; i < 4; i++) bytes.push_back(static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i)));
}

// Copies the sample's bytes as they lie in memory, so the expected data has the machine's own
// layout for each type. That only works for types that can be copied bytewise, such as the numbers
// and half used here.
template <class Sample>
void AppendSample(std::vector<unsigned char>& bytes, Sample value) {
  unsigned char raw[sizeof(Sample)];
  memcpy(raw, &value, sizeof(Sample));
  bytes.insert(bytes.end(), raw, raw + sizeof(Sample));
}

// Value of channel c of pixel (x, y) in the round-trip pictures: whole numbers that every
// sample type holds exactly, negative ones included.
float RoundTripValue(int x, int y, int c) { return static_cast<float>((x * 31 + y * 17 + c * 7) % 250 - 60); }

TEST(RawImage, FloatFileOfThreeByTwoIsEightyBytesOfHeaderAndInterleavedPixels) {
  ScratchDir scratch;
  const std::string path = scratch.file("small.float");
  const int width = 3, height = 2;
  std::vector<unsigned char> expected;
  AppendInt32(expected, width);
  AppendInt32(expected, height);
  image_test::StdoutOf([&] {
    WImageStream<float, float> writer(path.c_str(), width, height, 0);
    for (int y = 0; y < height; y++) {
      float* planes = static_cast<float*>(writer[y]);
      // The writer wants one plane per channel, while the file has whole pixels, so the same
      // formula is run twice with the loops swapped. Each slot has a value of its own, for example
      // 0.5 + 10 + 2 - 100 = -87.5 for channel 1 of pixel (2, 1), so any mix-up of place is seen.
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) planes[c * width + x] = 0.5f + 10 * y + x - 100 * c;
      for (int x = 0; x < width; x++)
        for (int c = 0; c < 3; c++) AppendSample<float>(expected, 0.5f + 10 * y + x - 100 * c);
      writer.advance();
    }
  });
  std::vector<unsigned char> bytes = ReadBytes(path);
  // 8 header bytes and 3 * 2 pixels of three 4-byte floats: 8 + 72 = 80.
  EXPECT_EQ(bytes.size(), 80u);
  EXPECT_EQ(bytes, expected);
}

// Writes float rows into a file of the given sample type and reads them back through float and int
// rows at once. The extension names the file and labels failures.
template <class Sample>
void ExpectRoundTrip(const char* extension) {
  ScratchDir scratch;
  const std::string path = scratch.file(std::string("picture.") + extension);
  const int width = 5, height = 4;
  image_test::StdoutOf([&] {
    WImageStream<float, Sample> writer(path.c_str(), width, height, 0);
    for (int y = 0; y < height; y++) {
      float* planes = static_cast<float*>(writer[y]);
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) planes[c * width + x] = RoundTripValue(x, y, c);
      writer.advance();
    }
  });
  // The header takes 8 bytes for every type; the 60 samples then take 120 bytes as short, 128 in
  // all, and 480 as double, 488 in all.
  EXPECT_EQ(ReadBytes(path).size(), 8 + static_cast<size_t>(width) * height * 3 * sizeof(Sample)) << extension;

  int readWidth = 0, readHeight = 0;
  RImageStream<float, Sample> floats(path.c_str(), readWidth, readHeight);
  // The size can be returned through references or through pointers; the two readers use one form
  // each.
  RImageStream<int, Sample> ints(path.c_str(), &readWidth, &readHeight);
  EXPECT_EQ(readWidth, width);
  EXPECT_EQ(readHeight, height);
  ASSERT_EQ(floats.rows(), height);
  for (int y = 0; y < height; y++) {
    const float* floatPlanes = static_cast<const float*>(floats[y]);
    const int* intPlanes = static_cast<const int*>(ints[y]);
    for (int c = 0; c < 3; c++) {
      for (int x = 0; x < width; x++) {
        EXPECT_EQ(floatPlanes[c * width + x], RoundTripValue(x, y, c)) << extension << " " << x << "," << y;
        EXPECT_EQ(intPlanes[c * width + x], static_cast<int>(RoundTripValue(x, y, c))) << extension;
      }
    }
    floats.advance();
    ints.advance();
  }
  // Past the last row the readers only count; the file is exactly as long as its rows.
  floats.advance();
  ints.advance();
}

TEST(RawImage, EverySampleTypeRoundTripsThroughItsFile) {
  ExpectRoundTrip<int>("int");
  ExpectRoundTrip<short>("int16");
  ExpectRoundTrip<half>("half");
  ExpectRoundTrip<float>("float");
  ExpectRoundTrip<double>("double");
}

TEST(RawImage, HalfFileReadAsIntTruncatesTowardZero) {
  ScratchDir scratch;
  const std::string path = scratch.file("values.half");
  // All of these fit in a half without rounding, so only the conversion to int is tested. The
  // negative ones tell truncation from rounding down: -2.75 must give -2, not -3.
  const std::vector<float> values = {2.75f, -2.75f, 0.5f, -0.5f, 255.5f, 100.0f};
  std::vector<unsigned char> bytes;
  AppendInt32(bytes, 2);
  AppendInt32(bytes, 1);
  for (float value : values) AppendSample<half>(bytes, half(value));
  WriteBytes(path, bytes);
  const std::vector<int> expected = {2, -2, 0, 0, 255, 100};
  int width = 0, height = 0;
  RImageStream<int, half> reader(path.c_str(), width, height);
  const int* planes = static_cast<const int*>(reader[0]);
  // The expected values are in file order, pixel by pixel, and the row is in planes: 255.5 is
  // value 4, channel 1 of pixel 1, and is found at slot 1 * 2 + 1 = 3.
  for (int x = 0; x < 2; x++)
    for (int c = 0; c < 3; c++) EXPECT_EQ(planes[c * width + x], expected[3 * x + c]) << "pixel " << x << " " << c;
}

TEST(RawImage, HeaderMustBePositiveAndBackedByTheFile) {
  struct BadFile {
    const char* name;
    std::vector<unsigned char> header;
    size_t payloadBytes;
  };
  auto header = [](int32_t width, int32_t height) {
    std::vector<unsigned char> bytes;
    AppendInt32(bytes, width);
    AppendInt32(bytes, height);
    return bytes;
  };
  // The zero and negative sizes have 64 bytes behind them, so it is not an empty file that gets
  // them refused. A 2 x 3 float picture needs 72 bytes and gets 71. The last size needs more bytes
  // than 64 bits can count, so a product that wrapped round could look small enough to fit.
  const std::vector<BadFile> cases = {
      {"empty file", {}, 0},
      {"five header bytes", {2, 0, 0, 0, 2}, 0},
      {"zero width", header(0, 3), 64},
      {"negative height", header(2, -1), 64},
      {"one byte short", header(2, 3), 2 * 3 * 3 * 4 - 1},
      {"size beyond any file", header(2147483647, 2147483647), 256},
  };
  ScratchDir scratch;
  for (const BadFile& bad : cases) {
    const std::string path = scratch.file(std::string(bad.name) + ".float");
    std::vector<unsigned char> bytes = bad.header;
    bytes.resize(bytes.size() + bad.payloadBytes, 7);
    WriteBytes(path, bytes);
    image_test::ChildOutcome outcome = RunInChild([&] {
      int width = 0, height = 0;
      RImageStream<float, float> reader(path.c_str(), width, height);
      // Walking the rows lets the refusal come either from the constructor or from reading the
      // data.
      for (int y = 0; y < reader.rows(); y++) reader.advance();
    });
    EXPECT_TRUE(outcome.failedCleanly()) << bad.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(path), std::string::npos) << bad.name << ": " << outcome.err;
  }
}

TEST(RawImage, BytesAfterTheLastRowAreIgnored) {
  ScratchDir scratch;
  const std::string path = scratch.file("padded.int16");
  std::vector<unsigned char> bytes;
  AppendInt32(bytes, 1);
  AppendInt32(bytes, 2);
  for (short value : {1, 2, 3, 4, 5, 6}) AppendSample<short>(bytes, value);
  bytes.resize(bytes.size() + 500, 0xff);
  WriteBytes(path, bytes);
  int width = 0, height = 0;
  RImageStream<int, short> reader(path.c_str(), width, height);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 2);
  reader.advance();
  // The second row holds 4, 5, 6. With a width of 1 each plane is a single value, so the slot
  // number is the channel.
  const int* planes = static_cast<const int*>(reader[1]);
  EXPECT_EQ(planes[0], 4);
  EXPECT_EQ(planes[2], 6);
}

TEST(RawImage, UnopenableFilesEndTheRunWithTheOpenMessage) {
  ScratchDir scratch;
  const std::string missing = scratch.file("missing.double");
  const std::string unwritable = scratch.file("no/such/folder/out.double");
  image_test::ChildOutcome reading = RunInChild([&] {
    int width = 0, height = 0;
    RImageStream<float, double> reader(missing.c_str(), width, height);
  });
  EXPECT_TRUE(reading.failedCleanly());
  // Searching backwards from position 0 can only match at the start, so this asks that the error
  // begins with the message and allows more text after it.
  EXPECT_EQ(reading.err.rfind("Failed to open: " + missing + "\n", 0), 0u) << reading.err;
  image_test::ChildOutcome writing = RunInChild([&] { WImageStream<float, double> writer(unwritable.c_str(), 2, 2, 0); });
  EXPECT_TRUE(writing.failedCleanly());
  EXPECT_EQ(writing.err.rfind("Failed to open: " + unwritable + "\n", 0), 0u) << writing.err;
}

// The out-of-core run streams padded rows straight into the float and half writers.
template <class Sample>
void ExpectPaddedRawWriter(const char* extension) {
  ScratchDir scratch;
  const std::string path = scratch.file(std::string("padded.") + extension);
  const int paddedWidth = 8, paddedHeight = 8, width = 5, height = 3;
  image_test::StdoutOf([&] {
    WImageStream<float, Sample> writer(path.c_str(), paddedWidth, paddedHeight, width, height, 0);
    for (int y = 0; y < paddedHeight; y++) {
      float* planes = static_cast<float*>(writer[y]);
      // Every slot is filled, padding included. A row has 24 slots, fewer than the step of 64, so
      // no value occurs twice and a stored padding value would be noticed. The largest, 64 * 7 +
      // 23 = 471, is still exact as a half.
      for (int slot = 0; slot < 3 * paddedWidth; slot++) planes[slot] = static_cast<float>(64 * y + slot);
      // All eight padded rows are handed over, although only the first three belong in the file.
      writer.advance();
    }
  });
  std::vector<unsigned char> expected;
  AppendInt32(expected, width);
  AppendInt32(expected, height);
  // Planes are spaced by the padded width, not the stored one: channel 1 of pixel (1, 2) is 64 * 2
  // + 1 * 8 + 1 = 137.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) AppendSample<Sample>(expected, Sample(static_cast<float>(64 * y + c * paddedWidth + x)));
  EXPECT_EQ(ReadBytes(path), expected) << extension;
}

TEST(RawImage, PaddedWritersStoreTheTopLeftPixelsOfEachPlane) {
  ExpectPaddedRawWriter<float>("float");
  ExpectPaddedRawWriter<half>("half");
}

}  // namespace
