// The seam rule: every covered pixel goes to the covering layer it lies deepest inside, ties to the earlier one.
#include "layermeld/distance_seams.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "layermeld/coverage_scan.h"

namespace {

using layer_fixture::Constant;
using layer_fixture::LayerPlacement;
using layer_fixture::MakeLayers;

// The labels of a canvasWidth x canvasHeight canvas, row by row, and its covered pixel count.
struct Labelled {
  std::vector<std::vector<int>> rows;
  int64_t covered = 0;
};

Labelled FindSeams(std::vector<Layer>& layers, int canvasWidth, int canvasHeight, int scale) {
  DistanceSeams seams(layers, canvasWidth, scale);
  Labelled result;
  testing::internal::CaptureStdout();
  result.covered = ScanLayers(layers, canvasWidth, canvasHeight, &seams);
  testing::internal::GetCapturedStdout();
  for (int y = 0; y < canvasHeight; y++) {
    std::vector<int> row(static_cast<size_t>(canvasWidth));
    seams.LabelRow(y, row.data());
    result.rows.push_back(row);
  }
  return result;
}

// Whether layer k covers canvas pixel (x, y), by its runs.
bool Covers(const std::vector<Layer>& layers, int k, int x, int y, int canvasWidth) {
  bool covers = false;
  ForEachCoveredSpan(layers, y, canvasWidth, [&](int layer, int begin, int end) {
    if (layer == k && x >= begin && x < end) covers = true;
  });
  return covers;
}

// Two opaque layers side by side: the seam runs through the middle of their overlap, whatever the scale.
TEST(DistanceSeams, SeamRunsThroughTheMiddleOfTheOverlap) {
  for (int scale : {4, 8}) {
    image_test::ScratchDir scratch;
    std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 64, 32}, {32, 0, 64, 32}});
    Labelled labelled = FindSeams(layers, 96, 32, scale);
    EXPECT_EQ(labelled.covered, 96 * 32);
    for (int y = 8; y < 24; y++) {
      const std::vector<int>& row = labelled.rows[static_cast<size_t>(y)];
      for (int x = 0; x < 96; x++) {
        // The overlap is columns 32 to 63: its middle is between 47 and 48.
        if (x < 46) {
          EXPECT_EQ(row[static_cast<size_t>(x)], 0) << "scale " << scale << " at " << x << ", " << y;
        }
        if (x > 49) {
          EXPECT_EQ(row[static_cast<size_t>(x)], 1) << "scale " << scale << " at " << x << ", " << y;
        }
      }
    }
  }
}

// Depth is measured to the edge of the alpha, not of the box: a layer whose left part is
// transparent meets the other layer in the middle of what both cover.
TEST(DistanceSeams, DepthIsMeasuredToTheAlphaEdge) {
  image_test::ScratchDir scratch;
  LayerPlacement right{16, 0, 80, 32};
  right.alpha = [](int x, int) { return x < 32 ? 0.0 : 255.0; };  // covers canvas columns 48 to 95
  std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 64, 32}, right});
  Labelled labelled = FindSeams(layers, 96, 32, 4);
  const std::vector<int>& row = labelled.rows[16];
  // Both cover columns 48 to 63: the seam lies near 56, not near the boxes' middle (40).
  for (int x = 0; x < 54; x++) EXPECT_EQ(row[static_cast<size_t>(x)], 0) << x;
  for (int x = 58; x < 96; x++) EXPECT_EQ(row[static_cast<size_t>(x)], 1) << x;
}

TEST(DistanceSeams, EqualDepthsGoToTheEarlierLayer) {
  image_test::ScratchDir scratch;
  std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 40, 24}, {0, 0, 40, 24}, {0, 0, 40, 24}});
  Labelled labelled = FindSeams(layers, 40, 24, 4);
  for (const std::vector<int>& row : labelled.rows)
    for (int label : row) ASSERT_EQ(label, 0);
}

// A transparent pixel never gets its own layer, however deep the layer is there; a pixel no layer
// covers is unlabelled.
TEST(DistanceSeams, LabelsOnlyCoveringLayers) {
  image_test::ScratchDir scratch;
  LayerPlacement holed{0, 0, 48, 48};
  holed.alpha = [](int x, int y) { return (x == 24 && y == 24) || (x >= 30 && x < 33 && y == 10) ? 0.0 : 255.0; };
  LayerPlacement small{20, 20, 10, 10};
  std::vector<Layer> layers = MakeLayers(scratch, {small, holed});
  Labelled labelled = FindSeams(layers, 48, 48, 4);
  EXPECT_EQ(labelled.rows[24][24], 0) << "the hole goes to the layer that covers it";
  EXPECT_EQ(labelled.rows[10][31], kUnlabelled) << "nothing covers it";
  EXPECT_EQ(labelled.covered, 48 * 48 - 3);
  EXPECT_EQ(labelled.rows[40][40], 1);
}

// Ragged alpha edges and random boxes: every label names a layer that covers its pixel, and every
// covered pixel is labelled.
TEST(DistanceSeams, RaggedLayersLabelEveryCoveredPixelWithACoveringLayer) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 4; trial++) {
    image_test::ScratchDir scratch;
    std::vector<LayerPlacement> placements;
    for (int k = 0; k < 4; k++) {
      LayerPlacement placement{static_cast<int>(random() % 40), static_cast<int>(random() % 30),
                               30 + static_cast<int>(random() % 30),
                               20 + static_cast<int>(random() % 30)};
      const unsigned seed = random();
      placement.alpha = [seed](int x, int y) {
        std::mt19937 pixel(seed ^ static_cast<unsigned>(x * 7919 + y * 104729));
        return pixel() % 5 == 0 ? 0.0 : 255.0;
      };
      placements.push_back(placement);
    }
    std::vector<Layer> layers = MakeLayers(scratch, placements);
    const int width = 100, height = 80;
    Labelled labelled = FindSeams(layers, width, height, 4);
    int64_t labelledPixels = 0;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        const int label = labelled.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
        if (label == kUnlabelled) continue;
        labelledPixels++;
        ASSERT_TRUE(Covers(layers, label, x, y, width)) << "trial " << trial << " at " << x << ", " << y;
      }
    EXPECT_EQ(labelledPixels, labelled.covered) << "trial " << trial;
  }
}

TEST(DistanceSeams, ScaleGrowsUntilTheReducedGridsFitTheBudget) {
  image_test::ScratchDir scratch;
  std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 64, 64}, {0, 0, 64, 64}});
  EXPECT_EQ(DistanceSeams::ChooseScale(layers, 512), 4);   // 2 x 16 x 16 cells
  EXPECT_EQ(DistanceSeams::ChooseScale(layers, 511), 8);   // 2 x 8 x 8
  EXPECT_EQ(DistanceSeams::ChooseScale(layers, 100), 16);  // 2 x 4 x 4
}

// On a canvas that wraps around, a layer running past the right edge covers the left edge, and
// the seam with the layer there runs through the middle of their overlap across the wrap; a layer
// as wide as the canvas has no edge where it wraps.
TEST(DistanceSeams, SeamsWrapAround) {
  image_test::ScratchDir scratch;
  const int width = 96, height = 32;
  {
    // Layer 1 covers columns 64 .. 95 and, past the edge, 0 .. 31, where layer 0 starts.
    std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 64, height}, {64, 0, 64, height}});
    for (Layer& layer : layers) layer.WrapAround(width);
    Labelled labelled = FindSeams(layers, width, height, 4);
    EXPECT_EQ(labelled.covered, width * height);
    for (int y = 8; y < 24; y++) {
      const std::vector<int>& row = labelled.rows[static_cast<size_t>(y)];
      for (int x : {2, 10, 70, 90}) EXPECT_EQ(row[static_cast<size_t>(x)], 1) << x << ", " << y;
      for (int x : {22, 30, 40, 60}) EXPECT_EQ(row[static_cast<size_t>(x)], 0) << x << ", " << y;
      EXPECT_TRUE(Covers(layers, 1, 5, y, width));
      EXPECT_FALSE(Covers(layers, 1, 40, y, width));
    }
  }
  {
    // Layer 0 goes all the way round; layer 1, inside it, never gets deeper.
    std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, width, height}, {80, 0, 32, height}});
    for (Layer& layer : layers) layer.WrapAround(width);
    Labelled labelled = FindSeams(layers, width, height, 4);
    for (const std::vector<int>& row : labelled.rows)
      for (int label : row) ASSERT_EQ(label, 0);
  }
}

}  // namespace
