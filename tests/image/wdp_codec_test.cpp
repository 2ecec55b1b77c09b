// The libjxr layer: bit-exact half rows, every known stored format read as RGB half, and its failure messages.
#include "image/jxr_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

namespace {

// `text` as a regular expression that matches exactly it.
std::string QuoteRegex(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

class JxrCodecTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wdp_codec_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Equal bit patterns, except that libjxr codes a negative zero as zero: the same value.
bool SameHalf(half a, half b) { return a.bits() == b.bits() || (a == half(0.0f) && b == half(0.0f)); }

// An image of width x height halves in which every finite half and both infinities occur once
// (as far as the image is large enough), in a scattered order.
std::vector<half> EveryHalf(int width, int height) {
  std::vector<half> values;
  for (uint32_t i = 0; values.size() < static_cast<size_t>(width) * height * 3; i++) {
    half value;
    value.setBits(static_cast<uint16_t>(i * 40503u));
    if (!value.isNan()) values.push_back(value);
  }
  return values;
}

struct Size {
  int width;
  int height;
};

TEST_F(JxrCodecTest, HalfRowsComeBackBitForBit) {
  // Sizes around the 16-row band and the 16-pixel macroblock, and one holding every half.
  const Size sizes[] = {{1, 1}, {16, 16}, {17, 15}, {5, 33}, {3, 48}, {300, 75}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    std::string path = Path("bits.wdp");
    std::vector<half> image = EveryHalf(size.width, size.height);
    size_t rowValues = static_cast<size_t>(size.width) * 3;
    {
      JxrEncoder encoder(path.c_str(), size.width, size.height);
      for (int y = 0; y < size.height; y++) encoder.writeRow(&image[y * rowValues]);
      encoder.finish();
    }
    JxrDecoder decoder(path.c_str());
    ASSERT_EQ(decoder.width(), size.width);
    ASSERT_EQ(decoder.height(), size.height);
    EXPECT_EQ(decoder.storedFormat(), JxrPixelFormat::RGBHalf48);
    std::vector<half> row(rowValues);
    int mismatches = 0;
    for (int y = 0; y < size.height; y++) {
      decoder.readRow(row.data());
      for (size_t i = 0; i < rowValues; i++)
        if (!SameHalf(row[i], image[y * rowValues + i]) && mismatches++ < 5)
          ADD_FAILURE() << "row " << y << " value " << i << ": " << row[i].bits()
                        << " != " << image[y * rowValues + i].bits();
    }
  }
}

TEST_F(JxrCodecTest, FileAppearsOnlyWhenFinished) {
  std::string path = Path("late.wdp");
  std::vector<half> row(3 * 4, half(0.25f));
  {
    JxrEncoder encoder(path.c_str(), 4, 20);
    for (int y = 0; y < 20; y++) encoder.writeRow(row.data());
    EXPECT_FALSE(FileExists(path));
    encoder.finish();
  }
  EXPECT_TRUE(FileExists(path));
  std::string abandoned = Path("abandoned.wdp");
  {
    JxrEncoder encoder(abandoned.c_str(), 4, 20);
    for (int y = 0; y < 17; y++) encoder.writeRow(row.data());
  }
  EXPECT_FALSE(FileExists(abandoned));
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "' | grep -v '^late.wdp$')\"").c_str()), 0)
      << "temporary files left behind";
}

// ---- Stored formats: each is written in its own layout and must read as the RGB half it means.
// (Formats with alpha come from JxrEncApp, in the interoperability tests.) ----

enum class Sample { U8, U16, Half, Float };

struct StoredFormat {
  JxrPixelFormat format;
  Sample sample;
  int samplesPerPixel;  // including an alpha or unused fourth sample
  int order[3];         // which stored sample holds channel 0, 1, 2
  bool gray;
};

const StoredFormat kStoredFormats[] = {
    {JxrPixelFormat::RGBHalf48, Sample::Half, 3, {0, 1, 2}, false},
    {JxrPixelFormat::RGBHalf64, Sample::Half, 4, {0, 1, 2}, false},
    {JxrPixelFormat::RGB24, Sample::U8, 3, {0, 1, 2}, false},
    {JxrPixelFormat::BGR24, Sample::U8, 3, {2, 1, 0}, false},
    {JxrPixelFormat::BGR32, Sample::U8, 4, {2, 1, 0}, false},
    {JxrPixelFormat::RGB48, Sample::U16, 3, {0, 1, 2}, false},
    {JxrPixelFormat::RGBFloat96, Sample::Float, 3, {0, 1, 2}, false},
    {JxrPixelFormat::RGBFloat128, Sample::Float, 4, {0, 1, 2}, false},
    {JxrPixelFormat::Gray8, Sample::U8, 1, {0, 0, 0}, true},
    {JxrPixelFormat::Gray16, Sample::U16, 1, {0, 0, 0}, true},
};

int SampleBytes(Sample sample) { return sample == Sample::U8 ? 1 : sample == Sample::Float ? 4 : 2; }

// The value in the file's 0..1 range of stored sample s of pixel (x, y). Every channel and the
// fourth sample get different values, so a swapped or shifted channel shows. Half and float
// samples use values a half holds exactly, including negatives and values above 1.
double SampleMeaning(Sample sample, int x, int y, int s) {
  int code = (x * 37 + y * 11 + s * 73) % 256;
  switch (sample) {
    case Sample::U8:
      return code / 255.0;
    case Sample::U16:
      return (code * 256 + s * 5) / 65535.0;
    case Sample::Half:
    case Sample::Float:
      return (code - 64) / 32.0;
  }
  return 0;
}

void StoreSample(uint8_t* target, Sample sample, double meaning) {
  if (sample == Sample::U8) {
    *target = static_cast<uint8_t>(std::lround(meaning * 255));
  } else if (sample == Sample::U16) {
    uint16_t value = static_cast<uint16_t>(std::lround(meaning * 65535));
    std::memcpy(target, &value, 2);
  } else if (sample == Sample::Half) {
    uint16_t bits = half(static_cast<float>(meaning)).bits();
    std::memcpy(target, &bits, 2);
  } else {
    float value = static_cast<float>(meaning);
    std::memcpy(target, &value, 4);
  }
}

TEST_F(JxrCodecTest, EveryKnownStoredFormatReadsAsRGBHalf) {
  const int width = 19, height = 21;
  for (const StoredFormat& stored : kStoredFormats) {
    SCOPED_TRACE(JxrPixelFormatName(stored.format));
    int bytes = SampleBytes(stored.sample);
    ASSERT_EQ(JxrBytesPerPixel(stored.format), bytes * stored.samplesPerPixel);
    std::string path = Path("stored.wdp");
    {
      JxrEncoder encoder(path.c_str(), width, height, stored.format);
      std::vector<uint8_t> row(static_cast<size_t>(width) * JxrBytesPerPixel(stored.format));
      for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
          for (int s = 0; s < stored.samplesPerPixel; s++)
            StoreSample(&row[(x * stored.samplesPerPixel + s) * bytes], stored.sample,
                        SampleMeaning(stored.sample, x, y, s));
        encoder.writeRow(row.data());
      }
      encoder.finish();
    }
    JxrDecoder decoder(path.c_str());
    ASSERT_EQ(decoder.storedFormat(), stored.format);
    ASSERT_EQ(decoder.width(), width);
    ASSERT_EQ(decoder.height(), height);
    std::vector<half> row(width * 3);
    int mismatches = 0;
    for (int y = 0; y < height; y++) {
      decoder.readRow(row.data());
      for (int x = 0; x < width; x++) {
        for (int c = 0; c < 3; c++) {
          double want = SampleMeaning(stored.sample, x, y, stored.order[c]);
          // 16-bit levels are finer than a half: allow the half's rounding, nothing more.
          double tolerance = stored.sample == Sample::U16 ? std::ldexp(std::fabs(want), -11) : 0.0;
          float got = row[3 * x + c];
          if (stored.sample == Sample::U8) {
            // An 8-bit level must come back exactly once the reader scales by 255.
            if (float(half(got * 255.0f)) != std::lround(want * 255) && mismatches++ < 5)
              ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got * 255.0f;
          } else if (std::fabs(got - want) > tolerance && mismatches++ < 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got << " != " << want;
          }
        }
      }
    }
  }
}

// ---- Failures: each ends the process with status 1 and names the step that failed. ----

TEST_F(JxrCodecTest, UnreadableFilesNameTheOpeningStep) {
  std::string text = Path("text.wdp");
  std::ofstream(text) << "This is not an HD Photo file, only some text long enough to hold a header.\n";
  std::string empty = Path("empty.wdp");
  std::ofstream(empty).flush();
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {Path("missing.wdp"),
       "CreadDecoderFromFilename failed \\(libjxr error -102: No such file or directory\\)\n$"},
      {Path("."), "CreadDecoderFromFilename failed \\(libjxr error -102: Is a directory\\)\n$"},
      {text, "CreadDecoderFromFilename failed \\(libjxr error -[0-9]+\\)\n$"},
      {empty, "CreadDecoderFromFilename failed \\(libjxr error -[0-9]+\\)\n$"},
      {std::string(PHOTO_DIR) + "/chelsea.png", "CreadDecoderFromFilename failed \\(libjxr error -[0-9]+\\)\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EXIT(JxrDecoder decoder(c.path.c_str()), testing::ExitedWithCode(1),
                "^" + QuoteRegex(c.path) + ": " + c.message);
  }
}

TEST_F(JxrCodecTest, ReaderDroppedEarlyDoesNotWaitForItsDecoder) {
  // Rows beyond what the pipe holds stay undecoded when the first reader is dropped; a second
  // decoder that is still open must not keep the first one's pipe alive.
  const int width = 1000, height = 400;
  std::string first = Path("first.wdp"), second = Path("second.wdp");
  std::vector<half> row(3 * width, half(0.75f));
  for (const std::string& path : {first, second}) {
    JxrEncoder encoder(path.c_str(), width, height);
    for (int y = 0; y < height; y++) encoder.writeRow(row.data());
    encoder.finish();
  }
  // In a process group of its own, so that a hang can be ended with every decoder it started.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    auto kept = std::make_unique<JxrDecoder>(second.c_str());
    {
      JxrDecoder dropped(first.c_str());
      dropped.readRow(row.data());
    }
    kept->readRow(row.data());
    _exit(row[0] == half(0.75f) ? 0 : 2);
  }
  setpgid(child, child);
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 2000 && !ended; waited++) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "dropping the first reader waited for its decoder";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(JxrCodecTest, StoredFormatsWithoutAConversionAreRefused) {
  // A valid file whose container names another pixel format: the 16-byte format identifier of
  // 48-bit RGB half, {6fddc324-4e03-4bfe-b185-3d77768dc93b}, with its last byte changed.
  const unsigned char rgbHalf[16] = {0x24, 0xc3, 0xdd, 0x6f, 0x03, 0x4e, 0xfe, 0x4b,
                                     0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x3b};
  struct Case {
    const char* name;
    unsigned char lastByte;
  };
  const Case cases[] = {{"32bppCMYK", 0x1c}, {"32bppRGBE", 0x3d}, {"32bppPBGRA", 0x10}, {"BlackWhite", 0x05}};
  std::string path = Path("format.wdp");
  std::vector<half> row(3 * 20, half(0.5f));
  {
    JxrEncoder encoder(path.c_str(), 20, 18);
    for (int y = 0; y < 18; y++) encoder.writeRow(row.data());
    encoder.finish();
  }
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  file.resize(file.size() - 20);  // without the checksum trailer, which would catch the change
  size_t at = file.find(std::string(reinterpret_cast<const char*>(rgbHalf), sizeof(rgbHalf)));
  ASSERT_NE(at, std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = file;
    changed[at + 15] = static_cast<char>(c.lastByte);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
    EXPECT_EXIT(JxrDecoder decoder(path.c_str()), testing::ExitedWithCode(1),
                "^" + QuoteRegex(path) + ": Can't convert  source to destination\n$");
  }
}

TEST_F(JxrCodecTest, EncoderMisuseNamesTheStep) {
  std::string path = Path("misuse.wdp");
  std::vector<half> row(3 * 8, half(1.0f));
  struct Case {
    const char* name;
    void (*run)(const char* path, const half* row);
    const char* message;
  };
  const Case cases[] = {
      {"zero width", [](const char* p, const half*) { JxrEncoder e(p, 0, 4); },
       "SetSize failed \\(libjxr error -104\\)\n$"},
      {"zero height", [](const char* p, const half*) { JxrEncoder e(p, 8, 0); },
       "SetSize failed \\(libjxr error -104\\)\n$"},
      {"row beyond the last",
       [](const char* p, const half* r) {
         JxrEncoder e(p, 8, 2);
         for (int y = 0; y < 3; y++) e.writeRow(r);
       },
       "WritePixels failed \\(libjxr error -109\\)\n$"},
      {"finished early",
       [](const char* p, const half* r) {
         JxrEncoder e(p, 8, 20);
         for (int y = 0; y < 19; y++) e.writeRow(r);
         e.finish();
       },
       "Commit1 failed \\(libjxr error -109\\)\n$"},
      {"alpha format", [](const char* p, const half*) { JxrEncoder e(p, 8, 2, JxrPixelFormat::RGBAHalf64); },
       "SetPixelFormat failed \\(libjxr error -106\\)\n$"},
      {"directory missing", [](const char*, const half*) { JxrEncoder e("/nonexistent/dir/out.wdp", 8, 2); },
       "Failed to open: /nonexistent/dir/out.wdp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.message;
    // The step's messages name the file; the failure to create it names it in its own words.
    if (message.rfind("Failed to open", 0) != 0) message = QuoteRegex(path) + ": " + message;
    EXPECT_EXIT(c.run(path.c_str(), row.data()), testing::ExitedWithCode(1), "^" + message);
    EXPECT_FALSE(FileExists(path));
  }
}

// A file cut while its rows are being decoded (after its length was checked) ends the read with a
// message instead of rows decoded from bytes that are gone.
TEST_F(JxrCodecTest, FileCutWhileReadingIsRefused) {
  std::string path = Path("tall.wdp");
  const int width = 64, height = 12000;
  std::vector<half> row(3 * width);
  {
    JxrEncoder encoder(path.c_str(), width, height);
    for (int y = 0; y < height; y++) {
      for (int i = 0; i < 3 * width; i++) row[i] = half(float((i * 7 + y * 3) % 255) / 255.0f);
      encoder.writeRow(row.data());
    }
    encoder.finish();
  }
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  const off_t half = info.st_size / 2;
  EXPECT_EXIT(
      {
        JxrDecoder decoder(path.c_str());
        decoder.readRow(row.data());
        if (truncate(path.c_str(), half) != 0) abort();
        for (int y = 1; y < height; y++) decoder.readRow(row.data());
        exit(0);
      },
      testing::ExitedWithCode(1),
      "^" + QuoteRegex(path) + ": CopyPixels failed \\(file truncated while it was read: [0-9]+ bytes");
}

TEST_F(JxrCodecTest, ReadingPastTheLastRowIsRefused) {
  std::string path = Path("short.wdp");
  std::vector<half> row(3 * 2, half(0.5f));
  {
    JxrEncoder encoder(path.c_str(), 2, 3);
    for (int y = 0; y < 3; y++) encoder.writeRow(row.data());
    encoder.finish();
  }
  EXPECT_EXIT(
      {
        JxrDecoder decoder(path.c_str());
        for (int y = 0; y < 4; y++) decoder.readRow(row.data());
      },
      testing::ExitedWithCode(1), "^" + QuoteRegex(path) + ": CopyPixels failed \\(libjxr error -109\\)\n$");
}

}  // namespace
