// The streamed gradient rows: differences inside one layer only, none across a seam or into unlabelled pixels.
#include "layermeld/gradient_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer_fixture.h"

namespace {

using layer_fixture::LayerSpec;
using layer_fixture::MakeLayers;

// Labels from a table of rows of digits ('.' for unlabelled).
class TableSeams : public SeamSource {
 public:
  explicit TableSeams(std::vector<std::string> rows) : table(std::move(rows)) {}
  void LabelRow(int y, int* labels) override {
    asked.push_back(y);
    const std::string& row = table[static_cast<size_t>(y)];
    for (size_t x = 0; x < row.size(); x++) labels[x] = row[x] == '.' ? kUnlabelled : row[x] - '0';
  }
  std::vector<std::string> table;
  std::vector<int> asked;
};

class SavedRows : public LabelImageWriter {
 public:
  void WriteRow(const int* labels) override { rows.emplace_back(labels, labels + 6); }
  std::vector<std::vector<int>> rows;
};

TEST(GradientRows, DifferencesStayInsideOneLayer) {
  image_test::ScratchDir scratch;
  // Layer k's grey at its own column u and row v: 100 k + 10 u + v, distinct everywhere.
  LayerSpec left{0, 0, 4, 3}, right{2, 0, 4, 3};
  left.colour = [](int u, int v) { return 10.0 * u + v; };
  right.colour = [](int u, int v) { return 100.0 + 10.0 * u + v; };
  std::vector<Layer> layers = MakeLayers(scratch, {left, right});
  testing::internal::CaptureStdout();
  for (Layer& layer : layers) layer.ScanCoverage([](int) {});
  TableSeams seams({"000111", "00.111", "001111"});
  SavedRows saved;
  GradientRows rows(layers, seams, 6, 3, &saved, 255);
  StreamingGrid& x = *rows.xGrid();
  StreamingGrid& y = *rows.yGrid();
  EXPECT_EQ(x.rows(), 3);
  EXPECT_EQ(y.rows(), 2);
  EXPECT_EQ(x.rowSize(), 5 * 3 * 4);
  EXPECT_EQ(y.rowSize(), 6 * 3 * 4);

  // Expected red sample of each X and Y gradient pixel, row by row.
  const std::vector<std::vector<float>> xExpected = {
      {10, 10, 0, 10, 10},  // 0|0|0 1|1|1: the seam between columns 2 and 3
      {10, 0, 0, 10, 10},   // column 2 unlabelled: nothing into or out of it
      {10, 0, 10, 10, 10},  // layer 0 to layer 1 between 1 and 2; right's columns 0.. are canvas 2..
  };
  const std::vector<std::vector<float>> yExpected = {
      {1, 1, 0, 1, 1, 1},  // pixel (2, 1) is unlabelled
      {1, 1, 0, 1, 1, 1},  // (2, 1) -> (2, 2): unlabelled above
  };
  for (int row = 0; row < 3; row++) {
    const float* xRow = static_cast<const float*>(x[row]);
    const float* yRow = row < 2 ? static_cast<const float*>(y[row]) : nullptr;
    for (int column = 0; column < 5; column++)
      EXPECT_EQ(xRow[3 * column], xExpected[static_cast<size_t>(row)][static_cast<size_t>(column)])
          << "x gradient at " << column << ", " << row;
    for (int column = 0; yRow && column < 6; column++)
      EXPECT_EQ(yRow[3 * column], yExpected[static_cast<size_t>(row)][static_cast<size_t>(column)])
          << "y gradient at " << column << ", " << row;
    x.advance();
    if (row < 2) y.advance();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rows.finished());
  EXPECT_EQ(seams.asked, (std::vector<int>{0, 1, 2}));

  // The mean of the labelled pixels' own colours: 17 pixels.
  double sum = 0;
  int count = 0;
  for (int row = 0; row < 3; row++)
    for (int column = 0; column < 6; column++) {
      const char label = seams.table[static_cast<size_t>(row)][static_cast<size_t>(column)];
      if (label == '.') continue;
      sum += label == '0' ? 10.0 * column + row : 100.0 + 10.0 * (column - 2) + row;
      count++;
    }
  double mean[3];
  rows.CoveredMean(mean);
  EXPECT_NEAR(mean[0], sum / count, 1e-9);
  EXPECT_EQ(saved.rows, (std::vector<std::vector<int>>{{0, 0, 0, 1, 1, 1}, {0, 0, 255, 1, 1, 1}, {0, 0, 1, 1, 1, 1}}));
}

}  // namespace
