// The streamed gradient rows: differences inside one layer only, none across a seam or into unlabelled pixels.
#include "layermeld/gradient_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer_fixture.h"

namespace {

using layer_fixture::LayerPlacement;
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
  LayerPlacement left{0, 0, 4, 3}, right{2, 0, 4, 3};
  left.colour = [](int u, int v) { return 10.0 * u + v; };
  right.colour = [](int u, int v) { return 100.0 + 10.0 * u + v; };
  std::vector<Layer> layers = MakeLayers(scratch, {left, right});
  testing::internal::CaptureStdout();
  std::vector<PlacedImage<float>> colours;
  for (Layer& layer : layers) {
    layer.ScanCoverage([](int) {});
    colours.push_back(layer.OpenColour(6, 3));
  }
  TableSeams seams({"000111", "00.111", "001111"});
  SavedRows saved;
  GradientRows rows(std::move(colours), seams, 6, 3, &saved, 255);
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

// Layers taller than the rows read ahead, one starting above the canvas and ending below it,
// one starting further down: each canvas row gets its own layer rows, however far the rings have
// turned. Grey at layer column u, row v: (7 u + v^2) mod 251, so a row off by one shows.
TEST(GradientRows, TallLayersGiveEachCanvasRowItsOwnLayerRows) {
  image_test::ScratchDir scratch;
  const int width = 5, height = 40;
  auto grey = [](int u, int v) { return static_cast<double>((7 * u + v * v) % 251); };
  LayerPlacement tall{0, -7, 3, 50}, lower{2, 10, 3, 20};
  tall.colour = grey;
  lower.colour = grey;
  std::vector<Layer> layers = MakeLayers(scratch, {tall, lower});
  for (Layer& layer : layers) layer.ScanCoverage([](int) {});
  // Columns 0-1 and, outside rows 10-29, column 2 from the tall layer; columns 2-4 of rows 10-29
  // from the lower one; the rest unlabelled.
  std::vector<std::string> table;
  for (int y = 0; y < height; y++) table.push_back(y >= 10 && y < 30 ? "00111" : "000..");
  TableSeams seams(table);
  testing::internal::CaptureStdout();
  std::vector<PlacedImage<float>> colours;
  for (const Layer& layer : layers) colours.push_back(layer.OpenColour(width, height));
  for (PlacedImage<float>& image : colours) image.ReadAhead();
  GradientRows rows(std::move(colours), seams, width, height, nullptr, 255);
  auto colour = [&](int k, int x, int y) {
    const Layer& layer = layers[static_cast<size_t>(k)];
    return grey(x - static_cast<int>(layer.x()), y - static_cast<int>(layer.y()));
  };
  auto label = [&](int x, int y) { return table[static_cast<size_t>(y)][static_cast<size_t>(x)]; };
  double sum = 0;
  int count = 0;
  for (int y = 0; y < height; y++) {
    const float* xRow = static_cast<const float*>((*rows.xGrid())[y]);
    const float* yRow = y + 1 < height ? static_cast<const float*>((*rows.yGrid())[y]) : nullptr;
    for (int x = 0; x < width; x++) {
      const char m = label(x, y);
      if (m != '.') {
        sum += colour(m - '0', x, y);
        count++;
      }
      if (x + 1 < width) {
        const double want = m != '.' && label(x + 1, y) == m ? colour(m - '0', x + 1, y) - colour(m - '0', x, y) : 0;
        EXPECT_EQ(xRow[3 * x], want) << "x gradient at " << x << ", " << y;
        EXPECT_EQ(xRow[3 * x + 2], want) << "x gradient at " << x << ", " << y;
      }
      if (yRow) {
        const double want = m != '.' && label(x, y + 1) == m ? colour(m - '0', x, y + 1) - colour(m - '0', x, y) : 0;
        EXPECT_EQ(yRow[3 * x], want) << "y gradient at " << x << ", " << y;
      }
    }
    rows.xGrid()->advance();
    if (yRow) rows.yGrid()->advance();
  }
  testing::internal::GetCapturedStdout();
  double mean[3];
  rows.CoveredMean(mean);
  EXPECT_NEAR(mean[1], sum / count, 1e-9);
}

}  // namespace
