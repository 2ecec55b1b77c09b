// The pixel rule: which differences of which image make each gradient sample, and what the mean colour counts.
#include "patchmeld/pixel_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace {

// An image held in memory, covering [x, x + width) x [top, top + height) of the composite.
struct MemoryImage {
  int x = 0, top = 0, width = 0, height = 0;
  std::function<float(int x, int y, int c)> color;  // in image coordinates
  std::array<float, 3> outside{0.0f, 0.0f, 0.0f};
  // The planar rows the rule reads, each made when first asked for.
  mutable std::vector<std::vector<float>> rows{};

  bool Covers(int px, int py) const { return px >= x && px < x + width && py >= top && py < top + height; }
  std::array<float, 3> Pixel(int px, int py) const {
    if (!Covers(px, py)) return outside;
    return {color(px - x, py - top, 0), color(px - x, py - top, 1), color(px - x, py - top, 2)};
  }
  const float* Row(int py) const {
    if (py < top || py >= top + height) return nullptr;
    rows.resize(static_cast<size_t>(height));
    std::vector<float>& row = rows[static_cast<size_t>(py - top)];
    if (row.empty()) {
      row.resize(static_cast<size_t>(3 * width));
      for (int c = 0; c < 3; c++)
        for (int ix = 0; ix < width; ix++) row[static_cast<size_t>(c * width + ix)] = color(ix, py - top, c);
    }
    return row.data();
  }
};

float Ramp(int x, int y, int c) { return static_cast<float>(10 * c + 3 * x + 7 * y + (x * y) % 5); }
float Bowl(int x, int y, int c) { return static_cast<float>(200 - 2 * c - (x - 2) * (x - 2) - y * y); }

// Gradients of a whole composite, gathered by running the rule row after row.
struct Composite {
  int width = 0, height = 0;
  int xPixels = 0;  // width - 1, or width when the rows wrap around
  std::vector<float> xs, ys;  // [(y * pixels + x) * 3 + c]
  ColorMean mean;
  float X(int x, int y, int c) const { return xs[static_cast<size_t>((y * xPixels + x) * 3 + c)]; }
  float Y(int x, int y, int c) const { return ys[static_cast<size_t>((y * width + x) * 3 + c)]; }
};

// `label(x, y)` names the image of each composite pixel (any invalid index for none).
template <class Sample = float>
Composite CompositeOf(const std::vector<MemoryImage>& images, int width, int height, bool hFill,
              const std::function<int(int x, int y)>& label, bool wrap = false) {
  Composite result;
  result.width = width;
  result.height = height;
  result.xPixels = wrap ? width : width - 1;
  // Rows start out filled with garbage: the rule must write every sample.
  std::vector<Sample> xRow(static_cast<size_t>(3 * result.xPixels), Sample(77));
  std::vector<Sample> yRow(static_cast<size_t>(3 * width), Sample(77));
  std::vector<int> labels(static_cast<size_t>(width)), labelsBelow(static_cast<size_t>(width));
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      labels[static_cast<size_t>(x)] = label(x, y);
      labelsBelow[static_cast<size_t>(x)] = y + 1 < height ? label(x, y + 1) : -1;
    }
    bool last = y == height - 1;
    CompositeGradientRow<Sample>(images, labels.data(), labelsBelow.data(), width, y, hFill, xRow.data(),
                                 last ? nullptr : yRow.data(), result.mean, wrap);
    for (Sample s : xRow) result.xs.push_back(static_cast<float>(s));
    if (!last)
      for (Sample s : yRow) result.ys.push_back(static_cast<float>(s));
  }
  return result;
}

// The colour of the composite where image `image` is pasted over black on the labelled pixels.
float Pasted(const MemoryImage& image, bool labelled, int x, int y, int c) {
  return labelled ? image.Pixel(x, y)[c] : 0.0f;
}

TEST(PixelRule, OneImageStepsToBlackAtThePaddingAndNowhereElse) {
  // A 5 x 4 label area, all image 0, inside a composite padded by one column and one row.
  const int W = 5, H = 4;
  std::vector<MemoryImage> images = {{0, 0, W, H, Ramp}};
  auto labelled = [&](int x, int y) { return x < W && y < H; };
  for (bool hFill : {false, true}) {
    Composite run = CompositeOf(images, W + 1, H + 1, hFill, [&](int x, int y) { return labelled(x, y) ? 0 : 7; });
    for (int y = 0; y <= H; y++)
      for (int x = 0; x <= W; x++)
        for (int c = 0; c < 3; c++) {
          float here = Pasted(images[0], labelled(x, y), x, y, c);
          bool inside = labelled(x, y);
          if (x < W) {
            bool bothInside = inside && labelled(x + 1, y);
            float expected = Pasted(images[0], labelled(x + 1, y), x + 1, y, c) - here;
            if (hFill && !bothInside) expected = 0.0f;
            EXPECT_EQ(run.X(x, y, c), expected) << "X " << x << "," << y << " hFill " << hFill;
          }
          if (y < H) {
            bool bothInside = inside && labelled(x, y + 1);
            float expected = Pasted(images[0], labelled(x, y + 1), x, y + 1, c) - here;
            if (hFill && !bothInside) expected = 0.0f;
            EXPECT_EQ(run.Y(x, y, c), expected) << "Y " << x << "," << y << " hFill " << hFill;
          }
        }
    // The last label column and row step down to 0 without hFill: the negated colour.
    if (!hFill) {
      EXPECT_EQ(run.X(W - 1, 2, 1), -Ramp(W - 1, 2, 1));
      EXPECT_EQ(run.Y(3, H - 1, 2), -Ramp(3, H - 1, 2));
    }
    double sum[3] = {0, 0, 0};
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        for (int c = 0; c < 3; c++) sum[c] += Ramp(x, y, c);
    for (int c = 0; c < 3; c++) EXPECT_EQ(run.mean.sum[c], sum[c]);
    // The padding counts as black pixels, except with hFill.
    EXPECT_EQ(run.mean.pixelCount, hFill ? W * H : (W + 1) * (H + 1));
  }
}

TEST(PixelRule, WithoutPaddingEverySampleIsADifferenceInsideTheImage) {
  const int W = 4, H = 3;
  std::vector<MemoryImage> images = {{0, 0, W, H, Bowl}};
  for (bool hFill : {false, true}) {
    Composite run = CompositeOf(images, W, H, hFill, [](int, int) { return 0; });
    ASSERT_EQ(run.xs.size(), static_cast<size_t>(3 * (W - 1) * H));
    ASSERT_EQ(run.ys.size(), static_cast<size_t>(3 * W * (H - 1)));
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        for (int c = 0; c < 3; c++) {
          if (x < W - 1) {
            EXPECT_EQ(run.X(x, y, c), Bowl(x + 1, y, c) - Bowl(x, y, c));
          }
          if (y < H - 1) {
            EXPECT_EQ(run.Y(x, y, c), Bowl(x, y + 1, c) - Bowl(x, y, c));
          }
        }
    EXPECT_EQ(run.mean.pixelCount, W * H);
  }
}

TEST(PixelRule, NoDifferenceIsTakenBetweenTwoImages) {
  // Image 0 left of a wavy seam, image 1 right of it; both cover the whole composite.
  const int W = 6, H = 5;
  std::vector<MemoryImage> images = {{0, 0, W, H, Ramp}, {0, 0, W, H, Bowl}};
  auto seam = [](int y) { return 2 + y % 3; };
  auto label = [&](int x, int y) { return x < seam(y) ? 0 : 1; };
  for (bool hFill : {false, true}) {
    Composite run = CompositeOf(images, W, H, hFill, label);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        for (int c = 0; c < 3; c++) {
          const MemoryImage& own = images[static_cast<size_t>(label(x, y))];
          if (x < W - 1) {
            bool same = label(x + 1, y) == label(x, y);
            float expected = same ? own.Pixel(x + 1, y)[c] - own.Pixel(x, y)[c] : 0.0f;
            EXPECT_EQ(run.X(x, y, c), expected) << x << "," << y;
          }
          if (y < H - 1) {
            bool same = label(x, y + 1) == label(x, y);
            float expected = same ? own.Pixel(x, y + 1)[c] - own.Pixel(x, y)[c] : 0.0f;
            EXPECT_EQ(run.Y(x, y, c), expected) << x << "," << y;
          }
        }
  }
}

TEST(PixelRule, ALabelledPixelTheImageDoesNotCoverIsBlack) {
  // Image 0 covers only columns 2 and 3 (it sits at x = 2); every pixel is labelled 0.
  std::vector<MemoryImage> images = {{2, 0, 2, 2, Ramp}};
  Composite run = CompositeOf(images, 5, 2, false, [](int, int) { return 0; });
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(run.X(0, 0, c), 0.0f);
    EXPECT_EQ(run.X(1, 0, c), Ramp(0, 0, c));
    EXPECT_EQ(run.X(2, 0, c), Ramp(1, 0, c) - Ramp(0, 0, c));
    EXPECT_EQ(run.X(3, 1, c), -Ramp(1, 1, c));
    EXPECT_EQ(run.Y(0, 0, c), 0.0f);
    EXPECT_EQ(run.Y(3, 0, c), Ramp(1, 1, c) - Ramp(1, 0, c));
    EXPECT_EQ(run.mean.sum[c], Ramp(0, 0, c) + Ramp(1, 0, c) + Ramp(0, 1, c) + Ramp(1, 1, c));
  }
  EXPECT_EQ(run.mean.pixelCount, 10);
}

TEST(PixelRule, UnlabelledNeighboursGiveZeroAndHFillCountsNothing) {
  std::vector<MemoryImage> images = {{0, 0, 3, 3, Bowl}};
  // Label values that name no image: beyond the count, and negative.
  for (int none : {1, 5, -1}) {
    for (bool hFill : {false, true}) {
      Composite run = CompositeOf(images, 3, 3, hFill, [&](int, int) { return none; });
      for (float sample : run.xs) EXPECT_EQ(sample, 0.0f);
      for (float sample : run.ys) EXPECT_EQ(sample, 0.0f);
      EXPECT_EQ(run.mean.pixelCount, hFill ? 0 : 9);
      EXPECT_EQ(run.mean.sum[0], 0.0);
    }
  }
}

TEST(PixelRule, SixteenBitSamplesWrapLargeDifferences) {
  auto step = [](int x, int, int c) { return x == 0 ? 0.0f : 40000.0f - c; };
  std::vector<MemoryImage> images = {{0, 0, 2, 2, step}};
  Composite wrapped = CompositeOf<short>(images, 2, 2, false, [](int, int) { return 0; });
  Composite wide = CompositeOf<int>(images, 2, 2, false, [](int, int) { return 0; });
  EXPECT_EQ(wrapped.X(0, 0, 0), -25536.0f);
  EXPECT_EQ(wrapped.X(0, 1, 2), -25538.0f);
  EXPECT_EQ(wide.X(0, 0, 0), 40000.0f);
  EXPECT_EQ(wide.X(0, 1, 2), 39998.0f);
}

}  // namespace

// Rows that wrap around have one more X sample, from the last column to the first, formed by the
// same rules as the others: inside one image only with hFill, none across a seam.
TEST(PixelRule, WrappedRowsDifferFromTheLastColumnToTheFirst) {
  const int width = 5, height = 2;
  std::vector<MemoryImage> images = {{0, 0, width, height, Ramp}, {0, 0, width, height, Bowl}};
  images[0].outside = {1.0f, 2.0f, 3.0f};
  struct Case {
    const char* name;
    int firstColumnLabel;
    bool hFill;
    float expected[3];  // the wrap sample of row 0
  };
  auto ramp = [](int x, int c) { return Ramp(x, 0, c); };
  const Case cases[] = {
      {"one image", 0, true, {ramp(0, 0) - ramp(4, 0), ramp(0, 1) - ramp(4, 1), ramp(0, 2) - ramp(4, 2)}},
      {"across a seam", 1, true, {0, 0, 0}},
      {"across a seam, without hFill", 1, false, {0, 0, 0}},
      {"into an unlabelled pixel", -1, true, {0, 0, 0}},
      {"into an unlabelled pixel, without hFill: the image's outside colour", -1, false,
       {1 - ramp(4, 0), 2 - ramp(4, 1), 3 - ramp(4, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Composite wrapped = CompositeOf(images, width, height, c.hFill,
                                    [&](int x, int) { return x == 0 ? c.firstColumnLabel : 0; }, true);
    Composite flat = CompositeOf(images, width, height, c.hFill,
                                 [&](int x, int) { return x == 0 ? c.firstColumnLabel : 0; });
    for (int channel = 0; channel < 3; channel++) {
      EXPECT_EQ(wrapped.X(width - 1, 0, channel), c.expected[channel]);
      // The other samples are those of rows that end.
      for (int x = 0; x + 1 < width; x++) EXPECT_EQ(wrapped.X(x, 1, channel), flat.X(x, 1, channel));
    }
  }
}
