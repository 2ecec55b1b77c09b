// HD Photo files exchanged with Debian's JxrEncApp and JxrDecApp (package libjxr-tools) through plain TIFF.
#include "image/wdp_image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The name goes into the shell command unquoted, so it must be a plain word.
bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

// This is a macro because GTEST_SKIP returns from the function that contains it; inside a helper
// it would leave only the helper and the test would carry on.
#define REQUIRE_JXR_TOOLS()                             \
  if (!HaveTool("JxrEncApp") || !HaveTool("JxrDecApp")) \
  GTEST_SKIP() << "JxrEncApp and JxrDecApp not found: install the Debian package libjxr-tools"

// True only if the shell ran and the command ended with status 0. The redirection is appended to
// the text, so pass a single command: in a chain it would silence only the last one.
bool RunQuietly(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty vector, which ReadTiff then rejects as too short.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Uncompressed single-strip little-endian TIFF, the form both tools read and write. ----

struct TiffLayout {
  int samplesPerPixel;
  // Shared by all samples of a pixel. It has to be a multiple of 8, since the code counts in whole
  // bytes, and at most 32, the width of what Get returns.
  int bitsPerSample;
  int sampleFormat;  // 1 unsigned integer, 3 IEEE float
  int photometric;   // 1 grey, 2 RGB, 5 separated (CMYK)
  bool alpha;        // the last sample is unassociated alpha
};

// Rows follow each other without padding, so sample s of pixel (x, y) starts at ((y * width + x) *
// samplesPerPixel + s) * bytes per sample. TiffSample depends on this.
struct TiffImage {
  int width = 0, height = 0;
  TiffLayout layout = {};
  Bytes pixels;  // rows of interleaved samples
};

// Appends the low bytes first and drops those above the count: Put(out, 258, 2) adds 2, then 1.
void Put(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void WriteTiff(const std::string& path, const TiffImage& image) {
  const TiffLayout& layout = image.layout;
  struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
  };
  const uint16_t kShort = 3, kLong = 4;
  std::vector<uint32_t> bits(layout.samplesPerPixel, layout.bitsPerSample);
  std::vector<uint32_t> formats(layout.samplesPerPixel, layout.sampleFormat);
  // TIFF wants the entries in ascending tag order. The strip offset must also stay at index 5,
  // where it is patched once the layout is known.
  std::vector<Entry> entries = {
      {256, kLong, {static_cast<uint32_t>(image.width)}},
      {257, kLong, {static_cast<uint32_t>(image.height)}},
      {258, kShort, bits},
      {259, kShort, {1}},
      {262, kShort, {static_cast<uint32_t>(layout.photometric)}},
      {273, kLong, {0}},  // strip offset, filled in below
      {277, kShort, {static_cast<uint32_t>(layout.samplesPerPixel)}},
      {278, kLong, {static_cast<uint32_t>(image.height)}},
      {279, kLong, {static_cast<uint32_t>(image.pixels.size())}},
      {284, kShort, {1}},
  };
  if (layout.alpha) entries.push_back({338, kShort, {2}});
  entries.push_back({339, kShort, formats});
  // Header, then the directory, then the arrays that do not fit in an entry, then the pixels.
  size_t directoryBytes = 2 + 12 * entries.size() + 4;
  // The 8-byte header comes first. A plain RGB image has 11 entries, so its directory takes 2 +
  // 132 + 4 = 138 bytes and the arrays start at 146.
  size_t arrays = 8 + directoryBytes;
  std::vector<size_t> arrayOffset(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); i++) {
    size_t size = entries[i].values.size() * (entries[i].type == kShort ? 2 : 4);
    // Up to four bytes are stored in the entry itself. Three 16-bit values need six, so they go
    // outside; an offset of 0 marks an entry whose values stayed inside.
    if (size > 4) {
      arrayOffset[i] = arrays;
      arrays += size;
    }
  }
  // After the loop, arrays points just past the last array, where the pixels begin: 146 + 6 + 6 =
  // 158 for RGB.
  entries[5].values[0] = static_cast<uint32_t>(arrays);
  Bytes out = {'I', 'I', 42, 0};
  Put(out, 8, 4);
  Put(out, entries.size(), 2);
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry& entry = entries[i];
    int valueBytes = entry.type == kShort ? 2 : 4;
    Put(out, entry.tag, 2);
    Put(out, entry.type, 2);
    Put(out, entry.values.size(), 4);
    if (arrayOffset[i]) {
      Put(out, arrayOffset[i], 4);
    } else {
      for (uint32_t value : entry.values) Put(out, value, valueBytes);
      // Fills the value field to four bytes; a shorter entry would shift everything after it away
      // from the computed offsets.
      for (size_t pad = entry.values.size() * valueBytes; pad < 4; pad++) out.push_back(0);
    }
  }
  // A next-directory offset of zero ends the list, as the file holds one image.
  Put(out, 0, 4);
  // The arrays must be written in the order in which their offsets were handed out above.
  for (size_t i = 0; i < entries.size(); i++)
    if (arrayOffset[i])
      for (uint32_t value : entries[i].values) Put(out, value, entries[i].type == kShort ? 2 : 4);
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
}

uint32_t Get(const Bytes& in, size_t at, int bytes) {
  uint32_t value = 0;
  // Builds the value from its highest byte down. Bytes past the end count as zero, so a short
  // input yields zeros instead of a read outside the vector.
  for (int i = bytes - 1; i >= 0; i--) value = (value << 8) | (at + i < in.size() ? in[at + i] : 0);
  return value;
}

// Reads a little-endian, uncompressed, chunky TIFF; false for anything else.
bool ReadTiff(const std::string& path, TiffImage* image) {
  Bytes in = ReadBytes(path);
  if (in.size() < 8 || in[0] != 'I' || in[1] != 'I' || Get(in, 2, 2) != 42) return false;
  size_t directory = Get(in, 4, 4);
  std::map<int, std::vector<uint32_t>> tags;
  int count = static_cast<int>(Get(in, directory, 2));
  for (int i = 0; i < count; i++) {
    size_t entry = directory + 2 + 12 * i;
    int tag = static_cast<int>(Get(in, entry, 2)), type = static_cast<int>(Get(in, entry + 2, 2));
    uint32_t values = Get(in, entry + 4, 4);
    int bytes = type == 3 ? 2 : 4;
    // The same four-byte rule as in WriteTiff: small values sit at entry + 8, larger ones at the
    // offset stored there.
    size_t at = values * bytes > 4 ? Get(in, entry + 8, 4) : entry + 8;
    // The cap limits the work that a huge count can cause. A tag enters the map only with its
    // first value, so the lookup below may use element 0 of any tag it finds.
    for (uint32_t v = 0; v < values && v < 4096; v++) tags[tag].push_back(Get(in, at + v * bytes, bytes));
  }
  auto first = [&](int tag, uint32_t otherwise) { return tags.count(tag) ? tags[tag][0] : otherwise; };
  // Compression 1 means none and planar configuration 1 means interleaved samples; TiffSample can
  // index only that form.
  if (first(259, 1) != 1 || first(284, 1) != 1) return false;
  image->width = static_cast<int>(first(256, 0));
  image->height = static_cast<int>(first(257, 0));
  image->layout = {static_cast<int>(first(277, 1)), static_cast<int>(first(258, 1)),
                   static_cast<int>(first(339, 1)), static_cast<int>(first(262, 2)), tags.count(338) > 0};
  image->pixels.clear();
  // A decoder may split the image into several strips; joining them in order gives the single
  // block that TiffSample expects.
  for (size_t s = 0; s < tags[273].size() && s < tags[279].size(); s++) {
    size_t offset = tags[273][s], bytes = tags[279][s];
    if (offset + bytes > in.size()) return false;
    image->pixels.insert(image->pixels.end(), in.begin() + offset, in.begin() + offset + bytes);
  }
  return true;
}

float HalfFromBits(uint16_t bits) {
  half value;
  // Sets the bit pattern itself. Assigning the integer would convert its value: 0x3C00 would
  // become 15360, not 1.0.
  value.setBits(bits);
  return value;
}

// Sample s of pixel x of a row, as the value it means in the file's 0..1 range.
double TiffSample(const TiffImage& image, int x, int y, int s) {
  const TiffLayout& layout = image.layout;
  int bytes = layout.bitsPerSample / 8;
  size_t at = ((static_cast<size_t>(y) * image.width + x) * layout.samplesPerPixel + s) * bytes;
  uint32_t raw = Get(image.pixels, at, bytes);
  if (layout.sampleFormat == 3 && bytes == 2) return HalfFromBits(static_cast<uint16_t>(raw));
  if (layout.sampleFormat == 3 && bytes == 4) {
    float value;
    std::memcpy(&value, &raw, 4);
    return value;
  }
  // Full scale is 2^bits - 1, so an 8-bit 255 means exactly 1 and 51 means 0.2.
  return raw / (std::ldexp(1.0, layout.bitsPerSample) - 1);
}

class WDPInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wdp_interop_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

TEST_F(WDPInteropTest, JxrDecAppReadsTheWriterFile) {
  REQUIRE_JXR_TOOLS();
  // Working values 255·k/8 that a half holds exactly (the odd part of k at most 7) are stored
  // as exactly k/8: from -4 (-1020) to 8 (2040).
  std::vector<int> exact;
  for (int k = -32; k <= 64; k++) {
    // Strips factors of two: 24 becomes 3 and is kept, 36 becomes 9 and is not. The test for odd >
    // 0 keeps k = 0 from looping forever. The limit is 7 because 255 * 7 = 1785 fits the 11
    // significant bits of a half, while 255 * 9 = 2295 needs 12.
    int odd = k < 0 ? -k : k;
    while (odd > 0 && odd % 2 == 0) odd /= 2;
    if (odd <= 7) exact.push_back(k);
  }
  const int width = 37, height = 45;
  // The list has 37 entries, as many as the image has columns, so each row of each channel holds
  // every value once. The shifts by 3 and 7 make swapped rows or channels show.
  auto eighths = [&](int x, int y, int c) { return exact[(x + 3 * y + 7 * c) % exact.size()]; };
  std::string wdp = Path("written.wdp"), tif = Path("decoded.tif");
  testing::internal::CaptureStdout();
  {
    WDPWImageStream<float> writer(wdp.c_str(), width, height, 0);
    for (int y = 0; y < height; y++) {
      float* row = static_cast<float*>(writer[y]);
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) row[c * width + x] = 255.0f * eighths(x, y, c) / 8.0f;
      writer.advance();
    }
  }
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(RunQuietly("JxrDecApp -i '" + wdp + "' -o '" + tif + "' -c 12"));
  TiffImage image;
  ASSERT_TRUE(ReadTiff(tif, &image));
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  // TiffSample interprets the bytes by the layout, so the layout is settled before samples are
  // compared.
  ASSERT_EQ(image.layout.samplesPerPixel, 3);
  ASSERT_EQ(image.layout.bitsPerSample, 16);
  ASSERT_EQ(image.layout.sampleFormat, 3);
  int mismatches = 0;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++)
        if (TiffSample(image, x, y, c) != eighths(x, y, c) / 8.0 && mismatches++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << TiffSample(image, x, y, c);
}

// A stored sample's value in 0..1 for pixel (x, y) and sample s; every channel different.
double Meaning(const TiffLayout& layout, int x, int y, int s) {
  int code = (x * 29 + y * 13 + s * 71) % 256;
  // Code 100 means (100 - 64) / 64 = 0.5625. The codes cover -1 to just under 3, in steps that a
  // half holds exactly.
  if (layout.sampleFormat == 3) return (code - 64) / 64.0;  // negatives and values above 1
  // The sample number goes into the low byte, so a path that keeps only the high eight bits loses
  // something.
  if (layout.bitsPerSample == 16) return (code * 256 + s) / 65535.0;
  return code / 255.0;
}

TiffImage MakeTiff(const TiffLayout& layout, int width, int height) {
  TiffImage image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  int bytes = layout.bitsPerSample / 8;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int s = 0; s < layout.samplesPerPixel; s++) {
        double meaning = Meaning(layout, x, y, s);
        if (layout.sampleFormat == 3 && bytes == 2) {
          Put(image.pixels, half(static_cast<float>(meaning)).bits(), 2);
        } else if (layout.sampleFormat == 3) {
          float value = static_cast<float>(meaning);
          uint32_t raw;
          std::memcpy(&raw, &value, 4);
          Put(image.pixels, raw, 4);
        } else {
          // Multiplying by full scale undoes the division in Meaning; rounding rather than
          // truncating keeps a product just below a whole number from losing a level.
          Put(image.pixels,
              static_cast<uint64_t>(std::lround(meaning * (std::ldexp(1.0, layout.bitsPerSample) - 1))), bytes);
        }
      }
  return image;
}

// The layout both builds the source TIFF and predicts the samples read back, so it has to agree
// with formatCode.
struct EncodedCase {
  const char* name;
  int formatCode;  // JxrEncApp -c
  TiffLayout layout;
  const char* options;
};

const EncodedCase kEncodedCases[] = {
    {"48bppRGBHalf", 12, {3, 16, 3, 2, false}, ""},
    {"24bppRGB", 9, {3, 8, 1, 2, false}, ""},
    {"48bppRGB", 10, {3, 16, 1, 2, false}, ""},
    {"64bppRGBAHalf", 25, {4, 16, 3, 2, true}, "-a 2"},
    {"128bppRGBAFloat", 28, {4, 32, 3, 2, true}, "-a 2"},
    {"32bppBGRA", 22, {4, 8, 1, 2, true}, "-a 2"},
    {"64bppRGBA", 23, {4, 16, 1, 2, true}, "-a 2"},
    {"8bppGray", 2, {1, 8, 1, 1, false}, ""},
    {"24bppRGB in spatial order", 9, {3, 8, 1, 2, false}, "-f"},
};

TEST_F(WDPInteropTest, FilesFromJxrEncAppReadCorrectly) {
  REQUIRE_JXR_TOOLS();
  const int width = 37, height = 45;
  for (const EncodedCase& encoded : kEncodedCases) {
    SCOPED_TRACE(encoded.name);
    std::string tif = Path("source.tif"), wdp = Path("encoded.wdp");
    WriteTiff(tif, MakeTiff(encoded.layout, width, height));
    // The file names are reused by every case, so the loop must stop here on failure, or the
    // reader could open the previous case's output.
    ASSERT_TRUE(RunQuietly("JxrEncApp -i '" + tif + "' -o '" + wdp + "' -c " + std::to_string(encoded.formatCode) +
                           " " + encoded.options));
    int readWidth = 0, readHeight = 0;
    WDPRImageStream<float> reader(wdp.c_str(), &readWidth, &readHeight);
    ASSERT_EQ(readWidth, width);
    ASSERT_EQ(readHeight, height);
    int mismatches = 0;
    for (int y = 0; y < height; y++) {
      const float* row = static_cast<const float*>(reader[y]);
      for (int c = 0; c < 3; c++)
        for (int x = 0; x < width; x++) {
          // A grey file's single sample is expected in all three channels. Alpha is never
          // compared, and the colours must come back without being multiplied by it.
          int sample = encoded.layout.samplesPerPixel == 1 ? 0 : c;
          double want = Meaning(encoded.layout, x, y, sample) * 255;
          // 8-bit levels come back exactly; finer samples within the half's rounding, twice.
          double tolerance = encoded.layout.bitsPerSample == 8 ? 0.0 : std::ldexp(std::fabs(want), -10);
          if (std::fabs(row[c * width + x] - want) > tolerance && mismatches++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << row[c * width + x]
                          << " != " << want;
        }
      reader.advance();
    }
  }
}

TEST_F(WDPInteropTest, DamagedJxrEncAppFilesNeverCrashTheReader) {
  REQUIRE_JXR_TOOLS();
  // JxrEncApp's files are in frequency order, a different decoding path from the writer's.
  std::string tif = Path("source.tif"), wdp = Path("encoded.wdp"), damaged = Path("damaged.wdp");
  WriteTiff(tif, MakeTiff({3, 8, 1, 2, false}, 40, 40));
  ASSERT_TRUE(RunQuietly("JxrEncApp -i '" + tif + "' -o '" + wdp + "'  -c 9"));
  Bytes file = ReadBytes(wdp);
  ASSERT_GT(file.size(), 200u);
  for (size_t trial = 0; trial < 120; trial++) {
    Bytes flipped = file;
    // The fixed multiplier scatters the positions over the file and gives the same ones for the
    // same file, so a failing trial can be repeated.
    size_t position = (trial * 2654435761u) % file.size();
    flipped[position] ^= static_cast<unsigned char>(1 << (trial % 8));
    std::ofstream(damaged, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(flipped.data()), flipped.size());
    SCOPED_TRACE(testing::Message() << "bit " << trial % 8 << " of byte " << position);
    // The statement runs in a child process, so a crash ends only that child and fails the exit
    // check. Damage that goes unnoticed is allowed: the child then prints "read" and also exits
    // with 1, which lets one status and one pattern cover both endings.
    EXPECT_EXIT(
        {
          int width;
          int height;
          {
            WDPRImageStream<float> reader(damaged.c_str(), &width, &height);
            for (int y = 0; y < reader.rows(); y++) {
              // Called only to make the reader produce the row; the samples themselves are not
              // checked.
              reader[y];
              reader.advance();
            }
          }
          fprintf(stderr, "read\n");
          _exit(1);
        },
        testing::ExitedWithCode(1),
        "( failed \\(.*\\)|Can't convert  source to destination|Frame count error.*|read)\n$");
  }
}

}  // namespace
