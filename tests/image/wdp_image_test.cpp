// HD Photo streams: 0..255 stored as 0..1, lossless round trips, padded writer, output rename, flat memory.
#include "image/wdp_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image/image_factory.h"
#include "image/jxr_codec.h"

namespace {

// Every test works in a fresh directory of its own under /tmp, so no file from another test can be
// read by mistake, and a test can demand that the directory hold exactly one name.
class WDPImageTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wdp_image_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // is copied to dir only after the call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes an image through the HD Photo writer; value(x, y, c) gives each working value.
template <class Value>
void WriteImage(const std::string& path, int width, int height, Value value) {
  // Only one stdout capture can be active at a time, so a caller must not hold one of its own
  // here. The inner block ends the writer before the capture stops, and a reader can then open the
  // finished file.
  testing::internal::CaptureStdout();  // the writer's "Average:" line
  {
    WDPWImageStream<float> writer(path.c_str(), width, height, 0);
    for (int y = 0; y < writer.rows(); y++) {
      // Rows are planar: the whole first channel, then the second, then the third. With width 5,
      // channel 1 of pixel 2 is row[7].
      float* row = static_cast<float*>(writer[y]);
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) row[c * width + x] = value(x, y, c);
      writer.advance();
    }
  }
  testing::internal::GetCapturedStdout();
}

// Reads the whole image through the HD Photo reader, planar rows one after another.
template <class Real>
std::vector<Real> ReadImage(const std::string& path, int* width, int* height) {
  // The constructor fills *width and *height, so they are valid before the loop below uses *width.
  WDPRImageStream<Real> reader(path.c_str(), width, height);
  std::vector<Real> image;
  for (int y = 0; y < reader.rows(); y++) {
    const Real* row = static_cast<const Real*>(reader[y]);
    // Appending planar rows puts channel c of pixel (x, y) at index (y * 3 + c) * width + x, the
    // formula the tests use.
    image.insert(image.end(), row, row + 3 * *width);
    reader.advance();
  }
  return image;
}

TEST_F(WDPImageTest, WorkingRangeIsStoredAsZeroToOne) {
  struct Case {
    float written;  // working value handed to the writer
    float stored;   // value in the file
    float asFloat;  // what the float reader gives
    int asInt;      // what the int reader gives
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f, 0},       {255.0f, 1.0f, 255.0f, 255},     {127.5f, 0.5f, 127.5f, 127},
      {510.0f, 2.0f, 510.0f, 510}, {-255.0f, -1.0f, -255.0f, -255}, {-127.5f, -0.5f, -127.5f, -127},
      {63.75f, 0.25f, 63.75f, 63}, {1020.0f, 4.0f, 1020.0f, 1020},
  };
  const int count = sizeof(cases) / sizeof(cases[0]);
  std::string path = Path("range.wdp");
  // One pixel per case, the same value in all three channels, on two rows.
  WriteImage(path, count, 2, [&](int x, int, int) { return cases[x].written; });

  // Reading through the decoder bypasses the reader's scaling, so a wrong factor in the writer
  // cannot be cancelled by the same wrong factor in the reader.
  JxrDecoder file(path.c_str());
  ASSERT_EQ(file.width(), count);
  std::vector<half> stored(3 * count);
  file.readRow(stored.data());
  int width, height;
  std::vector<float> asFloat = ReadImage<float>(path, &width, &height);
  std::vector<int> asInt = ReadImage<int>(path, &width, &height);
  ASSERT_EQ(width, count);
  ASSERT_EQ(height, 2);
  for (int x = 0; x < count; x++) {
    SCOPED_TRACE(testing::Message() << "written " << cases[x].written);
    for (int c = 0; c < 3; c++) {
      // The decoder's rows are interleaved (3 * x + c), unlike the planar rows of the streams.
      // Exact comparison works because a half represents each stored value in the table exactly.
      EXPECT_EQ(float(stored[3 * x + c]), cases[x].stored);
      for (int y = 0; y < 2; y++) {
        EXPECT_EQ(asFloat[(y * 3 + c) * count + x], cases[x].asFloat);
        EXPECT_EQ(asInt[(y * 3 + c) * count + x], cases[x].asInt);
      }
    }
  }
}

// A half has 11 significant bits, so most values v / 255 are rounded when stored. Between 2 and 4
// the step is 1/512, about half a working unit, which leaves an error of up to a quarter. Equality
// therefore demands that the readers recover the whole number and not just come close.
TEST_F(WDPImageTest, WholeWorkingValuesComeBackExactly) {
  // Every whole value from -510 to 765 (below 0 and above 255 included), spread over rows and
  // channels so that each channel and each band holds different values.
  const int low = -510, high = 765, width = 37;
  const int count = high - low + 1;
  // Rounds up so that every value gets a sample: 1276 values at 111 samples a row need 12 rows.
  // The 56 samples left over start again at -510.
  const int height = (count + width * 3 - 1) / (width * 3);
  auto value = [&](int x, int y, int c) { return static_cast<float>(low + (x + width * (c + 3 * y)) % count); };
  std::string path = Path("whole.wdp");
  WriteImage(path, width, height, value);
  int readWidth, readHeight;
  std::vector<float> asFloat = ReadImage<float>(path, &readWidth, &readHeight);
  std::vector<int> asInt = ReadImage<int>(path, &readWidth, &readHeight);
  ASSERT_EQ(readWidth, width);
  ASSERT_EQ(readHeight, height);
  int mismatches = 0;
  for (int y = 0; y < height; y++)
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < width; x++) {
        size_t i = (static_cast<size_t>(y) * 3 + c) * width + x;
        float want = value(x, y, c);
        // The counter only moves on a mismatch, so at most five are reported in detail; the first
        // already fails the test.
        if ((asFloat[i] != want || asInt[i] != static_cast<int>(want)) && mismatches++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << asFloat[i] << " / " << asInt[i]
                        << " != " << want;
      }
}

TEST_F(WDPImageTest, PaddedWriterKeepsTheTopLeftPixels) {
  const int paddedWidth = 8, paddedHeight = 8, width = 5, height = 3;
  std::string path = Path("padded.wdp");
  testing::internal::CaptureStdout();
  {
    // The padded size comes first, then the size that is kept. The caller still supplies all 8
    // padded rows, although only 3 reach the file.
    WDPWImageStream<float> writer(path.c_str(), paddedWidth, paddedHeight, width, height, 0);
    ASSERT_EQ(writer.rows(), paddedHeight);
    for (int y = 0; y < paddedHeight; y++) {
      float* row = static_cast<float*>(writer[y]);
      for (int i = 0; i < 3 * paddedWidth; i++) {
        // Planes are paddedWidth apart, not width: i = 13 is channel 1, x = 5, which is already
        // padding. Real samples reach at most 224, so a leaked 999 stands out.
        int c = i / paddedWidth, x = i % paddedWidth;
        // Padding pixels and padding rows get a value that must never reach the file.
        row[i] = (x < width && y < height) ? static_cast<float>(100 * c + 10 * y + x) : 999.0f;
      }
      writer.advance();
    }
  }
  testing::internal::GetCapturedStdout();
  int readWidth, readHeight;
  std::vector<float> image = ReadImage<float>(path, &readWidth, &readHeight);
  ASSERT_EQ(readWidth, width);
  ASSERT_EQ(readHeight, height);
  for (int y = 0; y < height; y++)
    for (int c = 0; c < 3; c++)
      for (int x = 0; x < width; x++)
        EXPECT_EQ(image[(y * 3 + c) * width + x], 100 * c + 10 * y + x) << x << "," << y << " channel " << c;
}

TEST_F(WDPImageTest, OldFileStaysUntilTheNewOneIsComplete) {
  std::string path = Path("replace.wdp");
  // The temporary stream closes at the end of this statement, so the old contents are on disk
  // before the writer starts.
  std::ofstream(path) << "previous contents";
  testing::internal::CaptureStdout();
  {
    auto writer = std::make_unique<WDPWImageStream<float>>(path.c_str(), 4, 3, 0);
    for (int y = 0; y < 3; y++) {
      float* row = static_cast<float*>((*writer)[y]);
      for (int i = 0; i < 12; i++) row[i] = 42.0f;
      writer->advance();
      // This also runs after the last row: even a full set of rows must not replace the file. That
      // happens when the writer is destroyed.
      EXPECT_EQ(ReadFile(path), "previous contents");
    }
    writer.reset();
  }
  testing::internal::GetCapturedStdout();
  int width, height;
  std::vector<int> image = ReadImage<int>(path, &width, &height);
  ASSERT_EQ(image.size(), 36u);
  for (int value : image) EXPECT_EQ(value, 42);
  // ls -A lists dot files too, so a leftover under a hidden name also breaks the comparison.
  EXPECT_EQ(std::system(("test \"$(ls -A '" + dir + "')\" = replace.wdp").c_str()), 0) << "temporary file left";
}

TEST_F(WDPImageTest, FactoriesChooseTheHDPhotoStreams) {
  std::string path = Path("factory.WDP");
  testing::internal::CaptureStdout();
  {
    std::unique_ptr<StreamingGrid> writer = OpenOutputImage(0, path.c_str(), 3, 2);
    ASSERT_NE(writer, nullptr);
    for (int y = 0; y < 2; y++) {
      float* row = static_cast<float*>((*writer)[y]);
      for (int i = 0; i < 9; i++) row[i] = static_cast<float>(10 * y + i);
      writer->advance();
    }
  }
  testing::internal::GetCapturedStdout();
  JxrDecoder file(path.c_str());  // an HD Photo file, not another format under this name
  EXPECT_EQ(file.storedFormat(), JxrPixelFormat::RGBHalf48);
  int width = 0, height = 0;
  // Starts as true so that the check below proves the factory cleared it.
  bool hasAlpha = true;
  std::unique_ptr<StreamingGrid> reader = OpenInputImage<float>(path.c_str(), width, height, hasAlpha);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  EXPECT_FALSE(hasAlpha);
  for (int y = 0; y < 2; y++) {
    const float* row = static_cast<const float*>((*reader)[y]);
    for (int i = 0; i < 9; i++) EXPECT_EQ(row[i], 10 * y + i);
    reader->advance();
  }
}

// ---- Memory: a tall image streams through a few bands, whatever its height. ----

// Peak resident size since the last reset, in bytes, or 0 when the system does not say.
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The largest peak resident size of any child process that has ended, in bytes: an upper
// bound of the decoding child's peak.
uint64_t ChildPeakResidentBytes() {
  // Only children already waited for are counted, so call this after the reader is gone. Linux
  // reports ru_maxrss in kilobytes.
  struct rusage usage;
  if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Without the flush, a refused write would show only when the stream closes, after good() was
  // asked.
  clear.flush();
  return clear.good();
}

TEST_F(WDPImageTest, TallImageRoundTripsInFlatMemory) {
  const int width = 20000, height = 2000;
  const uint64_t halfImageBytes = static_cast<uint64_t>(width) * height * 3 * sizeof(half);
  if (!ResetPeakResident() || PeakResidentBytes() == 0) GTEST_SKIP() << "peak resident size cannot be measured";
  uint64_t before = PeakResidentBytes();
  auto value = [](int x, int y, int c) { return static_cast<float>((x * 7 + y * 13 + c * 50) % 256); };
  std::string path = Path("tall.wdp");
  WriteImage(path, width, height, value);
  uint64_t afterWrite = PeakResidentBytes();
  // Drops the peak left by writing; otherwise it could hide whatever the reader adds.
  ResetPeakResident();
  uint64_t beforeRead = PeakResidentBytes();
  int mismatches = 0;
  {
    int readWidth, readHeight;
    WDPRImageStream<int> reader(path.c_str(), &readWidth, &readHeight);
    ASSERT_EQ(readWidth, width);
    ASSERT_EQ(readHeight, height);
    for (int y = 0; y < height; y++) {
      // Rows are checked in place because ReadImage would hold the whole image as ints, 480
      // million bytes, and ruin the measurement.
      const int* row = static_cast<const int*>(reader[y]);
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++)
          if (row[c * width + x] != value(x, y, c) && mismatches++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << row[c * width + x];
      reader.advance();
    }
  }
  uint64_t afterRead = PeakResidentBytes();
  uint64_t decoderPeak = ChildPeakResidentBytes();
  uint64_t writeGrowth = afterWrite - before, readGrowth = afterRead - beforeRead;
  printf(
      "20000 x 2000 HD Photo: peak resident growth %.1f MB writing, %.1f MB reading; decoding child's peak "
      "at most %.1f MB; image %.0f MB as half\n",
      writeGrowth / 1048576.0, readGrowth / 1048576.0, decoderPeak / 1048576.0, halfImageBytes / 1048576.0);
  RecordProperty("write_peak_growth_bytes", std::to_string(writeGrowth));
  RecordProperty("read_peak_growth_bytes", std::to_string(readGrowth));
  RecordProperty("decoder_peak_bytes", std::to_string(decoderPeak));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The image takes 240 million bytes as half, so each limit is 30 million. Sanitizers add memory
  // of their own, so under them the figures are only printed.
  EXPECT_LT(writeGrowth, halfImageBytes / 8);
  EXPECT_LT(readGrowth, halfImageBytes / 8);
  EXPECT_LT(decoderPeak, halfImageBytes / 8);
#endif
}

}  // namespace
