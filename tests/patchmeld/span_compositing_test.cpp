// The compositor's files, formed in spans and written by the I/O threads, byte for byte against the composite worked out pixel by pixel.
#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image_factory.h"
#include "patchmeld/composite_gradients.h"
#include "patchmeld/per_pixel_composite.h"
#include "patchmeld/raw_fixture.h"

namespace {

// How an input is stored: 8- or 16-bit PNG, 8-bit PNG with alpha (0 where `transparent` says),
// or raw float.
enum class Kind { kPng8, kPng16, kPng8Alpha, kFloat };

struct Input {
  Kind kind;
  int x, y, width, height;
};

struct Case {
  const char* name;
  int labelWidth, labelHeight;
  std::vector<Input> inputs;
  int (*label)(int x, int y);
  int lScale = 1;
};

// Colours that vary from pixel to pixel as a photo's grain does (0..255, not whole numbers).
double Grain(int image, int x, int y, int c) {
  uint32_t h = static_cast<uint32_t>(image * 7919 + x * 104729 + y * 1299709 + c * 15485863);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h % 25500u) / 100.0;
}

bool Transparent(int x, int y) { return (x + 2 * y) % 7 == 0 || (x > 14 && y < 4); }

// Three images overlapping one another; labels along wavy seams, some naming an image that does
// not reach the pixel.
int Overlapping(int x, int y) { return x < 14 + y % 4 ? 0 : (y < 11 + x % 3 ? 1 : 2); }
// Images partly beyond every border of the composite and two wholly outside it, which the labels
// still name in places.
int OffCanvas(int x, int y) { return (x * 3 + y) % 11 == 0 ? 3 + (x + y) % 2 : (x < 20 ? 0 : (y < 15 ? 1 : 2)); }
// Labels that name no image: negative, beyond the count, and values that the scale of 3 divides
// into an image index or past it.
int Unlabelled(int x, int y) {
  if (x > 30 && y > 20) return -4;
  if ((x / 5 + y / 4) % 3 == 0) return 9 + x % 2;
  return 3 * ((x + y) / 13 % 2) + (x % 3);
}
int OneImage(int, int) { return 0; }
// Two images side by side with a seam that changes every row.
int TwoHalves(int x, int y) { return x < 280 + (y * 7) % 40 ? 0 : 1; }

void WriteInput(const Input& input, int index, const std::string& path) {
  const bool alpha = input.kind == Kind::kPng8Alpha;
  if (input.kind == Kind::kFloat) {
    WriteRawImage<float>(path, input.width, input.height, [&](int x, int y, int c) { return Grain(index, x, y, c); });
    return;
  }
  OutputImageOptions options;
  options.depth = input.kind == Kind::kPng16 ? OutputDepth::k16Bit : OutputDepth::k8Bit;
  std::unique_ptr<StreamingGrid> writer = alpha ? OpenOutputImageWithAlpha(options, path.c_str(), input.width, input.height)
                                                : OpenOutputImage(options, path.c_str(), input.width, input.height);
  ASSERT_TRUE(writer) << path;
  const size_t plane = static_cast<size_t>(input.width);
  for (int y = 0; y < input.height; y++) {
    float* row = static_cast<float*>((*writer)[y]);
    for (int x = 0; x < input.width; x++) {
      for (int c = 0; c < 3; c++) row[c * plane + static_cast<size_t>(x)] = static_cast<float>(Grain(index, x, y, c));
      if (alpha) row[3 * plane + static_cast<size_t>(x)] = Transparent(x, y) ? 0.0f : 255.0f;
    }
    writer->advance();
  }
}

const char* Extension(Kind kind) { return kind == Kind::kFloat ? "float" : "png"; }

template <class Sample>
const char* SampleExtension();
template <>
const char* SampleExtension<short>() { return "int16"; }
template <>
const char* SampleExtension<int>() { return "int"; }
template <>
const char* SampleExtension<half>() { return "half"; }
template <>
const char* SampleExtension<float>() { return "float"; }
template <>
const char* SampleExtension<double>() { return "double"; }

class SpanCompositingTest : public ScratchDirectoryTest {
 protected:
  void Prepare(const Case& job) {
    names.clear();
    xs.clear();
    ys.clear();
    std::string list, positions;
    for (size_t i = 0; i < job.inputs.size(); i++) {
      const Input& input = job.inputs[i];
      names.push_back(Path("image" + std::to_string(i) + "." + Extension(input.kind)));
      xs.push_back(input.x);
      ys.push_back(input.y);
      WriteInput(input, static_cast<int>(i), names.back());
      list += names.back() + "\n";
      positions += std::to_string(input.x) + " " + std::to_string(input.y) + "\n";
    }
    WriteTextFile(Path("list.txt"), list);
    WriteTextFile(Path("positions.txt"), positions);
    WriteRawImage<int>(Path("labels.int"), job.labelWidth, job.labelHeight,
                       [&](int x, int y, int c) { return c == 0 ? job.label(x, y) : 7; });
  }

  template <class Sample>
  void Compare(const Case& job, bool noPad, bool hFill) {
    SCOPED_TRACE(testing::Message() << job.name << ", " << SampleExtension<Sample>() << (noPad ? ", noPad" : "")
                                    << (hFill ? ", hFill" : ""));
    PatchmeldOptions options;
    auto set = [](cmdLineString& option, const std::string& value) {
      option.value = value;
      option.set = true;
    };
    set(options.in, Path("list.txt"));
    set(options.positions, Path("positions.txt"));
    set(options.labels, Path("labels.int"));
    set(options.outX, Path(std::string("x.") + SampleExtension<Sample>()));
    set(options.outY, Path(std::string("y.") + SampleExtension<Sample>()));
    options.lScale.value = job.lScale;
    options.noPad.set = noPad;
    options.hFill.set = hFill;
    double mean[3] = {0.0, 0.0, 0.0};
    int width = 0, height = 0;
    testing::internal::CaptureStderr();
    const int status = CompositeGradients<Sample>(options, mean, width, height);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0);

    per_pixel::Files expected =
        per_pixel::Composite<Sample>(names, xs, ys, Path("labels.int"), job.lScale, noPad, hFill);
    const std::string x = ReadFileBytes(options.outX.value), y = ReadFileBytes(options.outY.value);
    ASSERT_EQ(x.size(), expected.x.size());
    ASSERT_EQ(y.size(), expected.y.size());
    EXPECT_TRUE(x == expected.x) << "X file differs from byte " << FirstDifference(x, expected.x);
    EXPECT_TRUE(y == expected.y) << "Y file differs from byte " << FirstDifference(y, expected.y);
    for (int c = 0; c < 3; c++) {
      // NaN (hFill with nothing labelled) equals nothing, itself included.
      if (expected.mean[c] == expected.mean[c]) EXPECT_EQ(mean[c], expected.mean[c]) << c;
      else EXPECT_NE(mean[c], mean[c]) << c;
    }
  }

  template <class... Samples>
  void CompareEveryWay(const Case& job) {
    Prepare(job);
    for (bool noPad : {false, true})
      for (bool hFill : {false, true}) (Compare<Samples>(job, noPad, hFill), ...);
  }

  static size_t FirstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return i;
  }

  std::vector<std::string> names;
  std::vector<int> xs, ys;
};

TEST_F(SpanCompositingTest, SmallCompositesMatchThePixelByPixelResultInEverySampleType) {
  const Case cases[] = {
      {"overlapping", 41, 29,
       {{Kind::kPng8, 0, 0, 30, 20}, {Kind::kPng16, 12, 6, 29, 23}, {Kind::kFloat, 5, 10, 20, 19}},
       Overlapping},
      {"off canvas", 41, 29,
       {{Kind::kPng8, -7, -5, 31, 24},
        {Kind::kPng16, 25, -3, 30, 22},
        {Kind::kFloat, 15, 13, 40, 30},
        {Kind::kPng8, 100, 3, 5, 5},
        {Kind::kPng8, -50, -50, 10, 10}},
       OffCanvas},
      {"unlabelled and transparent", 37, 26,
       {{Kind::kPng8Alpha, 0, 0, 30, 26}, {Kind::kPng16, 4, 2, 33, 24}, {Kind::kPng8, 10, 0, 27, 20}},
       Unlabelled, 3},
      {"one column", 1, 9, {{Kind::kPng8, 0, 2, 1, 5}}, OneImage},
      {"one row", 11, 1, {{Kind::kPng16, -3, 0, 9, 1}}, OneImage},
  };
  for (const Case& job : cases) CompareEveryWay<short, int, half, float, double>(job);
}

TEST_F(SpanCompositingTest, FilesOfManyBlocksWrittenBehindTheRowsMatchThePixelByPixelResult) {
  // Each file of double samples spans several of the row store's blocks of 1 MiB and more, so the
  // I/O threads write blocks while later rows are being formed.
  const Case job = {"tall", 600, 800, {{Kind::kPng8, 0, 0, 330, 800}, {Kind::kPng16, 260, -20, 340, 830}}, TwoHalves};
  Prepare(job);
  Compare<double>(job, false, false);
  Compare<double>(job, true, true);
}

}  // namespace
