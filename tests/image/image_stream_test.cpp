// The writer and reader templates on an in-memory format: conversions, clamping, padding, means and misuse.
#include <gtest/gtest.h>

#include <Imath/half.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "image/read_image_stream.h"
#include "image/write_image_stream.h"
#include "image_test_support.h"

using image_test::RunInChild;
using image_test::StdoutOf;

namespace {

// What the in-memory format was given.
struct WrittenImage {
  std::string path;
  // The -1 values stand until RecordInit fills them in, so a test that finds one knows the format
  // was not opened.
  int width = -1;
  int height = -1;
  int quality = -1;
  // One entry per recorded row, in the order the rows arrived, with channels interleaved: channel
  // c of pixel x is at 3 * x + c.
  std::vector<std::vector<double>> rows;
  bool finalized = false;
};
// Global so that it outlives the writer: a test can check `finalized` and the rows after the
// writer is destroyed. RecordInit clears it for the next writer.
WrittenImage written;

// Resetting the whole record first keeps rows of an earlier writer from being counted for this
// one. The returned pointer is the handle that the row and finalize functions cast back.
void* RecordInit(const char* path, int width, int height, int quality) {
  written = WrittenImage();
  written.path = path;
  written.width = width;
  written.height = height;
  written.quality = quality;
  return &written;
}

// Keeps a copy of the row, so nothing here depends on the writer's buffer after the call. The
// length comes from the width given to RecordInit, which is the image width and not the padded
// one.
template <class Sample>
void RecordRow(Sample* row, void* handle) {
  auto* image = static_cast<WrittenImage*>(handle);
  std::vector<double> values;
  // The step through float gives one expression for all sample types, half included, which
  // converts to float. It also means that double samples are recorded with float precision.
  for (int i = 0; i < 3 * image->width; i++) values.push_back(static_cast<double>(static_cast<float>(row[i])));
  image->rows.push_back(values);
}

void RecordFinalize(void* handle) { static_cast<WrittenImage*>(handle)->finalized = true; }

template <class Sample>
using Writer = WriteImageStream<Sample, float>;

// Fixes the callbacks, path and quality, leaving the padded size (first pair) and the image size
// (second pair) to the test.
template <class Sample>
Writer<Sample> MakeWriter(int paddedWidth, int paddedHeight, int width, int height) {
  return Writer<Sample>(RecordInit, RecordRow<Sample>, RecordFinalize, "memory.out", paddedWidth, paddedHeight,
                        width, height, 77);
}

// The three means of an "Average: %f %f %f" line.
std::vector<double> ParseAverage(const std::string& line) {
  double mean[3] = {0, 0, 0};
  // A line that does not parse fails the test but does not stop it; means that were not read stay
  // 0.
  EXPECT_EQ(sscanf(line.c_str(), "Average: %lf %lf %lf", &mean[0], &mean[1], &mean[2]), 3) << line;
  return {mean[0], mean[1], mean[2]};
}

// Writes one row whose channel 0 holds `values` and channels 1 and 2 hold 0; returns the
// samples given to the format and the printed means.
template <class Sample>
std::vector<double> WriteChannelZero(const std::vector<double>& values, std::vector<double>* mean) {
  int width = static_cast<int>(values.size());
  std::string printed = StdoutOf([&] {
    // The writer lives inside the lambda, so whatever it prints up to and including its
    // destruction lands in `printed`. This constructor call gives no padded size, so the planes
    // are exactly `width` apart.
    Writer<Sample> writer(RecordInit, RecordRow<Sample>, RecordFinalize, "memory.out", width, 1, 7);
    float* planes = static_cast<float*>(writer[0]);
    for (int x = 0; x < width; x++) {
      planes[x] = static_cast<float>(values[x]);
      planes[width + x] = 0;
      planes[2 * width + x] = 0;
    }
    // Completes the one row of the image. Its samples are read back from `written`, not from the
    // planes.
    writer.advance();
  });
  if (mean) *mean = ParseAverage(printed);
  std::vector<double> channelZero;
  // If no row reached the format the result is empty, which the callers' size assertions catch
  // before they index it.
  for (int x = 0; x < width && !written.rows.empty(); x++) channelZero.push_back(written.rows[0][3 * x]);
  return channelZero;
}

struct ConversionCase {
  double input;
  double stored;
};

// The stored sample and the share in the mean are listed apart because the mean takes the value
// after clamping but before rounding: 254.99 is stored as 255 yet adds 254.99, while 300 is stored
// as 255 and adds 255.
struct ClampedCase {
  double input;
  double stored;
  double addedToSum;
};

// Image depths clamp to the working range, round to nearest and average the clamped values.
template <class Sample>
void ExpectClampedConversions(const std::vector<ClampedCase>& cases) {
  std::vector<double> inputs;
  double expectedSum = 0;
  for (const ClampedCase& c : cases) {
    inputs.push_back(c.input);
    // Narrowed to float because WriteChannelZero hands the writer floats, and 254.99 has no exact
    // float.
    expectedSum += static_cast<float>(c.addedToSum);
  }
  std::vector<double> mean;
  std::vector<double> stored = WriteChannelZero<Sample>(inputs, &mean);
  // Must be an assertion that stops here: the loop below indexes `stored` by the number of cases.
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(stored[i], cases[i].stored) << "input " << cases[i].input;
  // The image is one row high with one pixel per case, so the number of cases is the pixel count
  // the mean is divided by.
  EXPECT_NEAR(mean[0], expectedSum / cases.size(), 1e-5);
  EXPECT_EQ(mean[1], 0);
  EXPECT_EQ(mean[2], 0);
  EXPECT_TRUE(written.finalized);
  EXPECT_EQ(written.quality, 7);
}

// For 16 bits the scaling comes before the rounding: 0.5 x 257 = 128.5 is stored as 129, and
// 254.99 x 257 = 65532.43 as 65532. Rounding first would give 257 and 65535.
TEST(WriteImageStream, ImageDepthsClampRoundToNearestAndAverageTheClampedValues) {
  // The clamped values add up to 1038.46, so the expected mean over these eight pixels is about
  // 129.81.
  ExpectClampedConversions<unsigned char>({{-3.7, 0, 0}, {254.99, 255, 254.99}, {254.49, 254, 254.49},
                                           {300, 255, 255}, {255.7, 255, 255}, {0.5, 1, 0.5}, {0.49, 0, 0.49},
                                           {17.99, 18, 17.99}});
  // 16 bits store value x 257: 255 is 65535 and every 8-bit level lands on itself x 257.
  ExpectClampedConversions<uint16_t>({{-3.7, 0, 0}, {0.5, 129, 0.5}, {128, 32896, 128}, {254.99, 65532, 254.99},
                                      {255, 65535, 255}, {300, 65535, 255}, {1.0 / 257, 1, 1.0 / 257}});
}

// The unclamped counterpart of ExpectClampedConversions: the mean is expected from the inputs
// themselves, even where the stored sample wrapped or became infinite. The tolerance grows with
// the sum, since inputs as large as 1e6 leave less absolute precision.
template <class Sample>
void ExpectConversions(const std::vector<ConversionCase>& cases, const char* type) {
  std::vector<double> inputs;
  for (const ConversionCase& c : cases) inputs.push_back(c.input);
  std::vector<double> mean;
  std::vector<double> stored = WriteChannelZero<Sample>(inputs, &mean);
  ASSERT_EQ(stored.size(), cases.size()) << type;
  double sum = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(stored[i], cases[i].stored) << type << " from " << cases[i].input;
    sum += static_cast<float>(cases[i].input);
  }
  // Only the image depths clamp: the mean of the others is of the values as given.
  EXPECT_NEAR(mean[0], sum / cases.size(), 1e-3 * (1 + std::fabs(sum))) << type;
}

TEST(WriteImageStream, WiderSamplesConvertWithoutClamping) {
  // Expected for 1e6 as half, whose largest finite value is 65504.
  const double infinity = std::numeric_limits<double>::infinity();
  // Raw integers round to nearest, halves away from zero; 16 bits keep the low half of the rounded value.
  ExpectConversions<short>({{40000.7, -25535}, {-3.7, -4}, {32767.4, 32767}, {32767.9, -32768}, {65541.2, 5},
                            {-40000.2, 25536}, {2.5, 3}},
                           "int16");
  ExpectConversions<int>({{-3.7, -4}, {40000.7, 40001}, {300, 300}, {-0.9, -1}, {-0.4, 0}, {-2.5, -3}}, "int");
  // half keeps 11 significant bits: 2049 and 2051 lie halfway and go to the even neighbour.
  ExpectConversions<half>({{2049, 2048}, {2051, 2052}, {-2.75, -2.75}, {300.25, 300.25}, {1e6, infinity}}, "half");
  ExpectConversions<float>({{-300.5, -300.5}, {1.25, 1.25}, {254.99, static_cast<float>(254.99)}}, "float");
  // The expected value is a float even for double samples, because the planes the writer is given
  // hold floats.
  ExpectConversions<double>({{-300.5, -300.5}, {254.99, static_cast<float>(254.99)}}, "double");
}

// Both directions are padded, 8 x 8 around 5 x 3, so surplus columns and surplus rows must each be
// dropped.
TEST(WriteImageStream, PaddedWriterKeepsTheTopLeftPixelsOfEachPlane) {
  const int paddedWidth = 8, paddedHeight = 8, width = 5, height = 3;
  std::string printed = StdoutOf([&] {
    Writer<float> writer = MakeWriter<float>(paddedWidth, paddedHeight, width, height);
    EXPECT_EQ(writer.rows(), paddedHeight);
    // Twelve bytes per padded pixel: three planes of 4-byte floats, 96 bytes in all.
    EXPECT_EQ(writer.rowSize(), paddedWidth * 12);
    for (int y = 0; y < writer.rows(); y++) {
      float* planes = static_cast<float*>(writer[y]);
      // Each slot of the padded row, padding included, gets its own value, so a sample taken from
      // the wrong plane, column or row shows up as a wrong number.
      for (int slot = 0; slot < 3 * paddedWidth; slot++) planes[slot] = static_cast<float>(1000 * y + slot);
      writer.advance();
    }
    // Checked while the writer is still alive: all eight rows were advanced but three were passed
    // on, and finalizing waits for the destructor.
    EXPECT_EQ(written.rows.size(), static_cast<size_t>(height));
    EXPECT_FALSE(written.finalized);
  });
  EXPECT_TRUE(written.finalized);
  EXPECT_EQ(written.width, width);
  EXPECT_EQ(written.height, height);
  ASSERT_EQ(written.rows.size(), static_cast<size_t>(height));
  double sum[3] = {0, 0, 0};
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < 3; c++) {
        // The planes lie paddedWidth apart, not width. Row 2, pixel 3, channel 1 was written to
        // slot 8 + 3 = 11, so 2011 is expected.
        EXPECT_EQ(written.rows[y][3 * x + c], 1000 * y + c * paddedWidth + x) << y << " " << x << " " << c;
        sum[c] += written.rows[y][3 * x + c];
      }
    }
  }
  std::vector<double> mean = ParseAverage(printed);
  // The divisor is the 15 pixels of the image; padding counts neither in the sum nor in the
  // divisor.
  for (int c = 0; c < 3; c++) EXPECT_NEAR(mean[c], sum[c] / (width * height), 1e-6);
}

TEST(WriteImageStream, WriterDestroyedEarlyCompletesTheFileWithBlackRows) {
  const int width = 4, height = 5, rowsGiven = 2;
  // The lambda returns after two of five rows, so the destructor has to supply the other three
  // before the output is complete.
  std::string printed = StdoutOf([&] {
    Writer<float> writer = MakeWriter<float>(width, height, width, height);
    for (int y = 0; y < rowsGiven; y++) {
      float* planes = static_cast<float*>(writer[y]);
      for (int slot = 0; slot < 3 * width; slot++) planes[slot] = 10;
      writer.advance();
    }
  });
  ASSERT_EQ(written.rows.size(), static_cast<size_t>(height));
  for (int y = 0; y < height; y++)
    for (double value : written.rows[y]) EXPECT_EQ(value, y < rowsGiven ? 10 : 0) << "row " << y;
  // The divisor is the whole image, not the rows given.
  std::vector<double> mean = ParseAverage(printed);
  // 10 x 2 / 5 = 4 for each channel.
  for (int c = 0; c < 3; c++) EXPECT_NEAR(mean[c], 10.0 * rowsGiven / height, 1e-6);
}

// Shared by the writer and reader tests, which must report misuse in the same words. After
// `advances` calls the current row has that number, and the message gives the row asked for, then
// the current one.
struct MisuseCase {
  const char* name;
  int advances;
  int asked;
  const char* message;
};

const std::vector<MisuseCase> kMisuse = {
    {"ahead right after construction", 0, 1, "Index out of bounds: 1 != 0\n"},
    {"behind after one advance", 1, 0, "Index out of bounds: 0 != 1\n"},
    {"negative", 0, -1, "Index out of bounds: -1 != 0\n"},
};

TEST(WriteImageStream, OnlyTheCurrentRowIsServed) {
  for (const MisuseCase& misuse : kMisuse) {
    // A refused index ends the process, so it has to happen in a child. The image has four rows,
    // so row 1 exists and is refused purely for not being current.
    image_test::ChildOutcome outcome = RunInChild([&] {
      Writer<unsigned char> writer = MakeWriter<unsigned char>(3, 4, 3, 4);
      for (int i = 0; i < misuse.advances; i++) writer.advance();
      writer[misuse.asked];
    });
    EXPECT_TRUE(outcome.failedCleanly()) << misuse.name;
    // Compared whole, so any further output on standard error fails the test too.
    EXPECT_EQ(outcome.err, misuse.message) << misuse.name;
  }
}

TEST(WriteImageStream, PaddedSizeSmallerThanTheImageIsRefused) {
  // Here the padded width of 4 is below the image width of 5, while the padded height is large
  // enough: one short side must suffice for refusal.
  image_test::ChildOutcome outcome = RunInChild([] { MakeWriter<float>(4, 8, 5, 3); });
  EXPECT_TRUE(outcome.failedCleanly());
  EXPECT_NE(outcome.err.find("memory.out"), std::string::npos) << outcome.err;
}

// The in-memory reader format: a picture whose samples are given as doubles.
struct SourceImage {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<double> samples;  // interleaved, `channels` per pixel
  // Both the count of rows handed out and the index of the next one.
  int rowsRead = 0;
  bool finalized = false;
  // Makes SourceInit return no handle, as a format does that cannot open its file.
  bool refuse = false;
};
// Has to be filled through SetSource before a reader is made, since constructing the reader
// already calls SourceInit and reads a row.
SourceImage source;

void* SourceInit(const char*, int* width, int* height) {
  if (source.refuse) return nullptr;
  *width = source.width;
  *height = source.height;
  return &source;
}

// Fills one interleaved row and steps to the next. There is no end check here, so it must not be
// called more than `height` times; the rowsRead count lets a test verify that.
template <class Sample>
void SourceRow(Sample* row, void* handle) {
  auto* image = static_cast<SourceImage*>(handle);
  size_t perRow = static_cast<size_t>(image->width) * image->channels;
  for (size_t i = 0; i < perRow; i++) row[i] = static_cast<Sample>(image->samples[image->rowsRead * perRow + i]);
  image->rowsRead++;
}

void SourceFinalize(void* handle) { static_cast<SourceImage*>(handle)->finalized = true; }

// `width` and `height` are outputs, set during construction. `hasAlpha` must agree with the
// source's channels, 4 with alpha and 3 without, because SourceRow writes that many samples per
// pixel.
template <class Sample, class Real>
ReadImageStream<Sample, Real> MakeReader(int& width, int& height, bool hasAlpha) {
  return ReadImageStream<Sample, Real>(SourceInit, SourceRow<Sample>, SourceFinalize, "memory.in", width, height,
                                       hasAlpha);
}

void SetSource(int width, int height, int channels, const std::vector<double>& samples) {
  // Starting from a fresh SourceImage also clears rowsRead, finalized and refuse, so `refuse` has
  // to be set after this call.
  source = SourceImage();
  source.width = width;
  source.height = height;
  source.channels = channels;
  source.samples = samples;
}

// Reads a one-pixel-high source with channel 0 = values, returns plane 0.
template <class Sample, class Real>
std::vector<double> ReadChannelZero(const std::vector<double>& values) {
  int width = static_cast<int>(values.size());
  std::vector<double> samples;
  for (double value : values) samples.insert(samples.end(), {value, 0, 0});
  SetSource(width, 1, 3, samples);
  int w = 0, h = 0;
  ReadImageStream<Sample, Real> reader = MakeReader<Sample, Real>(w, h, false);
  const Real* planes = static_cast<const Real*>(reader[0]);
  // Copied before advance() moves the reader on. Plane 0 is the first `width` values of the row,
  // and double holds both int and float values exactly.
  std::vector<double> plane(planes, planes + width);
  reader.advance();
  return plane;
}

TEST(ReadImageStream, SamplesConvertToIntByTruncationAndToFloatByRounding) {
  struct ReadCase {
    const char* name;
    // A plain function pointer lets each table entry choose its own pair of sample and result
    // types.
    std::vector<double> (*read)(const std::vector<double>&);
    std::vector<double> input;
    std::vector<double> expected;
  };
  // Reading to int drops the fraction towards zero, so -2.75 gives -2, unlike the writer, which
  // rounds. 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216.
  const std::vector<ReadCase> cases = {
      {"8-bit to int", ReadChannelZero<unsigned char, int>, {0, 200, 255}, {0, 200, 255}},
      {"8-bit to float", ReadChannelZero<unsigned char, float>, {0, 200, 255}, {0, 200, 255}},
      {"int16 to int", ReadChannelZero<short, int>, {-5, -32768, 32767}, {-5, -32768, 32767}},
      {"int16 to float", ReadChannelZero<short, float>, {-5, -32768}, {-5, -32768}},
      {"int to int", ReadChannelZero<int, int>, {16777217, -7}, {16777217, -7}},
      {"int to float", ReadChannelZero<int, float>, {16777217, -7}, {16777216, -7}},
      {"float to int", ReadChannelZero<float, int>, {2.75, -2.75, 0.5}, {2, -2, 0}},
      {"float to float", ReadChannelZero<float, float>, {2.75, -2.75}, {2.75, -2.75}},
      {"double to int", ReadChannelZero<double, int>, {3.9, -3.9}, {3, -3}},
      {"double to float", ReadChannelZero<double, float>, {0.1, 3.5}, {static_cast<float>(0.1), 3.5}},
      {"half to int", ReadChannelZero<half, int>, {2.75, -2.75, 300.5}, {2, -2, 300}},
      {"half to float", ReadChannelZero<half, float>, {2.75, -2.75, 300.5}, {2.75, -2.75, 300.5}},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

TEST(ReadImageStream, RowsArePlanarWithAnAlphaPlaneOnlyWhenAsked) {
  const int width = 3, height = 2;
  // At most 3 x 2 x 4 = 24 samples, numbered from 0, so each is distinct and fits an unsigned
  // char.
  for (int channels : {3, 4}) {
    std::vector<double> samples;
    for (int i = 0; i < width * height * channels; i++) samples.push_back(i);
    SetSource(width, height, channels, samples);
    // Starts at -1 so that the checks below prove the constructor stored the size.
    int w = -1, h = -1;
    ReadImageStream<unsigned char, float> reader = MakeReader<unsigned char, float>(w, h, channels == 4);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(reader.rows(), height);
    EXPECT_EQ(reader.rowSize(), width * channels * 4);
    // With four channels, sample 23 (row 1, pixel 2, channel 3) must arrive at slot 3 x 3 + 2 = 11
    // of its row.
    for (int y = 0; y < height; y++) {
      const float* planes = static_cast<const float*>(reader[y]);
      for (int x = 0; x < width; x++)
        for (int c = 0; c < channels; c++)
          EXPECT_EQ(planes[c * width + x], samples[(y * width + x) * channels + c]) << channels << y << x << c;
      reader.advance();
    }
  }
}

TEST(ReadImageStream, RowZeroIsReadyAtOnceAndNothingIsReadPastTheLastRow) {
  const int width = 2, height = 3;
  SetSource(width, height, 3, std::vector<double>(width * height * 3, 1));
  int w = 0, h = 0;
  {
    ReadImageStream<float, int> reader = MakeReader<float, int>(w, h, false);
    // Construction alone has read row 0; each advance() then fetches the row that becomes current.
    EXPECT_EQ(source.rowsRead, 1);
    EXPECT_EQ(static_cast<const int*>(reader[0])[0], 1);
    // Before advance number y the reader has taken y + 1 rows. The last of these three calls has
    // no further row to fetch.
    for (int y = 0; y < height; y++) {
      EXPECT_EQ(source.rowsRead, y + 1);
      reader.advance();
    }
    // Advancing beyond the end is allowed and must leave the source untouched.
    reader.advance();
    reader.advance();
    EXPECT_EQ(source.rowsRead, height);
    // Reaching the end does not finalize; leaving the scope, which destroys the reader, does.
    EXPECT_FALSE(source.finalized);
  }
  EXPECT_TRUE(source.finalized);
}

TEST(ReadImageStream, OnlyTheCurrentRowIsServed) {
  for (const MisuseCase& misuse : kMisuse) {
    image_test::ChildOutcome outcome = RunInChild([&] {
      // Set inside the child, which has its own copy of `source`, so the parent's stays as it was.
      SetSource(2, 4, 3, std::vector<double>(2 * 4 * 3, 0));
      int w = 0, h = 0;
      ReadImageStream<float, float> reader = MakeReader<float, float>(w, h, false);
      for (int i = 0; i < misuse.advances; i++) reader.advance();
      reader[misuse.asked];
    });
    EXPECT_TRUE(outcome.failedCleanly()) << misuse.name;
    EXPECT_EQ(outcome.err, misuse.message) << misuse.name;
  }
}

TEST(ReadImageStream, FormatThatReturnsNoHandleEndsTheRunNamingTheFile) {
  image_test::ChildOutcome outcome = RunInChild([] {
    SetSource(2, 2, 3, std::vector<double>(12, 0));
    // Comes after SetSource, which would clear it again.
    source.refuse = true;
    int w = 0, h = 0;
    // The constructor itself must end the run. If it returned, the child would exit with status 0
    // and failedCleanly() would be false.
    MakeReader<float, float>(w, h, false);
  });
  EXPECT_TRUE(outcome.failedCleanly());
  EXPECT_NE(outcome.err.find("memory.in"), std::string::npos) << outcome.err;
}

}  // namespace
