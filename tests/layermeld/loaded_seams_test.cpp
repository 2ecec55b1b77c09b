// Seams from a label image: labels stand only where their layer covers the pixel.
#include "layermeld/loaded_seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "image/label_image_writer.h"
#include "layer_fixture.h"

namespace {

using layer_fixture::LayerPlacement;
using layer_fixture::MakeLayers;

// Needs at least one row, and rows of equal length, because the image's width is taken from the
// first. The writer is destroyed on return, before the tests open the file.
void WriteLabels(const std::string& path, const std::vector<std::vector<int>>& rows) {
  std::unique_ptr<LabelImageWriter> writer =
      OpenLabelImageWriter(path, static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 255);
  ASSERT_TRUE(writer);
  for (const std::vector<int>& row : rows) writer->WriteRow(row.data());
}

TEST(LoadedSeams, LabelsNamingNoCoveringLayerAreDropped) {
  image_test::ScratchDir scratch;
  LayerPlacement right{3, 0, 3, 2};
  // The layer starts at canvas column 3, so its transparent pixel (2, 1) is canvas pixel (5, 1).
  right.alpha = [](int u, int v) { return u == 2 && v == 1 ? 0.0 : 255.0; };
  std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 4, 2}, right});
  testing::internal::CaptureStdout();
  for (Layer& layer : layers) layer.ScanCoverage([](int) {});
  testing::internal::GetCapturedStdout();
  const std::string path = scratch.file("labels.png");
  // Row 0: layer 1 named at column 0, off its box; 7 names no layer. Row 1: layer 1 named where its alpha is 0.
  WriteLabels(path, {{1, 0, 0, 1, 7, 255}, {0, 0, 0, 0, 1, 1}});
  LoadedSeams seams(path, layers, 6, 2);
  std::vector<int> row(6);
  seams.LabelRow(0, row.data());
  // Both layers cover column 3, and there the image decides: label 1 stands in row 0 and label 0
  // in row 1.
  EXPECT_EQ(row, (std::vector<int>{kUnlabelled, 0, 0, 1, kUnlabelled, kUnlabelled}));
  seams.LabelRow(1, row.data());
  EXPECT_EQ(row, (std::vector<int>{0, 0, 0, 0, 1, kUnlabelled}));
  testing::internal::CaptureStderr();
  // Called after both rows are labelled, so that one line sums up the whole image instead of one
  // per pixel or row.
  seams.Warn();
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("Warning: 2 pixels of " + path + " name a layer that does not cover them (the first, at 0, 0, names layer 1"),
            std::string::npos)
      << warning;
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
}

TEST(LoadedSeams, LabelImageOfAnotherSizeIsRefused) {
  image_test::ScratchDir scratch;
  std::vector<Layer> layers = MakeLayers(scratch, {{0, 0, 4, 2}});
  const std::string path = scratch.file("labels.png");
  // The height matches the canvas, so the width alone must cause the refusal.
  WriteLabels(path, {{0, 0, 0}, {0, 0, 0}});
  // The refusal ends the process with status 1, so the constructor runs in a child to keep the
  // test program alive and its error text readable.
  image_test::ChildOutcome outcome = image_test::RunInChild([&] { LoadedSeams seams(path, layers, 4, 2); });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("The label image " + path + " is 3 x 2, but the canvas is 4 x 2"), std::string::npos)
      << outcome.err;
}

}  // namespace
