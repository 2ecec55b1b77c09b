// Tests of the streaming divergence node: values against sums over the case tables, streaming order, sample types.
#include "multigrid/streaming_divergence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "fem/case_tables.h"
#include "grid/memory_backed_grid.h"
#include "multigrid/divergence_kernels.h"

namespace {

constexpr int kChannels = 3;
// Written into every destination value the node must not touch.
constexpr float kUntouched = -12345.5f;

// The contents of one gradient file as the values the node sees (each sample converted to float),
// pixel-interleaved: channel c of pixel (row, column) at 3 * (row * columns + column) + c.
struct GradientValues {
  int columns = 0, rows = 0;
  std::vector<double> values;
  double At(int row, int column, int channel) const {
    if (row < 0 || row >= rows || column < 0 || column >= columns) return 0;
    return values[3 * (static_cast<size_t>(row) * columns + column) + channel];
  }
};

// Sample conversions of the five gradient types, and the value range drawn for each.
template <class S>
S MakeSample(double v) {
  if constexpr (std::is_integral_v<S>) {
    return static_cast<S>(std::llround(v));
  } else if constexpr (std::is_same_v<S, half>) {
    return half(static_cast<float>(v));
  } else {
    return static_cast<S>(v);
  }
}
template <class S>
double SampleValue(S s) {
  return static_cast<double>(static_cast<float>(s));
}
template <class S>
double SampleRange() {
  if constexpr (std::is_same_v<S, int>) return 70000;  // well beyond the 16-bit range, still exact in float
  if constexpr (std::is_same_v<S, short>) return 32767;
  return 300;
}

// A gradient file in memory: the typed samples and the values the node should read from them.
template <class S>
struct GradientSource {
  MemoryBackedGrid grid;
  GradientValues values;
  GradientSource(int columns, int rows) : grid(columns * kChannels * static_cast<int>(sizeof(S)), rows) {
    values.columns = columns;
    values.rows = rows;
    values.values.assign(static_cast<size_t>(columns) * rows * kChannels, 0);
  }
  void Set(int row, int column, int channel, double v) {
    S s = MakeSample<S>(v);
    static_cast<S*>(grid[row])[kChannels * column + channel] = s;
    values.values[kChannels * (static_cast<size_t>(row) * values.columns + column) + channel] = SampleValue(s);
  }
  void Fill(std::mt19937& rng) {
    std::uniform_real_distribution<double> draw(-SampleRange<S>(), SampleRange<S>());
    for (int r = 0; r < values.rows; r++)
      for (int x = 0; x < values.columns; x++)
        for (int c = 0; c < kChannels; c++) Set(r, x, c, draw(rng));
  }
};

// A grid that holds its reader to the streamed contract: reset first, then only the current row.
class StreamedView : public StreamingGrid {
 public:
  explicit StreamedView(StreamingGrid& grid) : grid(grid) {}
  int rows() const override { return grid.rows(); }
  int rowSize() const override { return grid.rowSize(); }
  void* operator[](int row) override {
    if (current < 0) ADD_FAILURE() << "row " << row << " used before reset";
    if (row != current) ADD_FAILURE() << "row " << row << " used while row " << current << " is current";
    return grid[row];
  }
  void advance() override { current++; }
  void reset(bool read, int /*minWindowRows*/) override {
    EXPECT_TRUE(read) << "a gradient source is only ever read";
    current = 0;
  }
  int current = -1;

 private:
  StreamingGrid& grid;
};

// Stands in for the finest level: at its k-th step it asks for right-hand-side row k - 2, as a
// level stepped from clock -2 * iterations - 1 does, and runs out the remaining rows when finished.
class RowCollector : public MultiGridRestrictionNode<float> {
 public:
  RowCollector(int width, int height, int planeStride)
      : width(width),
        height(height),
        planeStride(planeStride),
        rows(static_cast<size_t>(height) * kChannels * planeStride + planeStride, kUntouched) {}
  void SetUp() override { setUps++; }
  void InitRestriction(int iterations) override { initIterations = iterations; }
  void GetRestrictedRow(float*, int, int, int) override { ADD_FAILURE() << "the finest level is never asked for rows"; }
  void GetRestrictedChannel(float*, int, int, int, int) override {
    ADD_FAILURE() << "the finest level is never asked for rows";
  }
  void EndRestrictedRow() override { ADD_FAILURE() << "the finest level is never asked for rows"; }
  void FinishRestriction() override {
    stepsBeforeFinish = steps;
    while (StepRestriction()) {
    }
  }
  bool StepRestriction() override {
    int row = steps - 2;
    if (row >= 0 && row < height) {
      if (partBounds.empty()) {
        upstream->GetRestrictedRow(Row(row), row, planeStride, height);
      } else {
        // Each channel in column parts, the last part first or the first, on two solver threads' scratch.
        const int parts = static_cast<int>(partBounds.size()) - 1;
        for (int c = 0; c < kChannels; c++)
          for (int i = 0; i < parts; i++) {
            const int p = lastPartFirst ? parts - 1 - i : i;
            upstream->GetRestrictedColumns(Row(row) + c * planeStride, row, c, partBounds[p], partBounds[p + 1], p % 2);
          }
        upstream->EndRestrictedRow();
      }
    }
    steps++;
    return row + 1 < height;
  }
  float* Row(int row) { return rows.data() + static_cast<size_t>(row) * kChannels * planeStride; }
  float Value(int row, int column, int channel) { return Row(row)[channel * planeStride + column]; }

  MultiGridRestrictionNode<float>* upstream = nullptr;
  // Column parts to ask for each channel in (empty: whole rows).
  std::vector<int> partBounds;
  bool lastPartFirst = false;
  int width, height, planeStride;
  std::vector<float> rows;
  int setUps = 0, initIterations = 0, steps = 0, stepsBeforeFinish = -1;
};

// The divergence of one pixel summed tap by tap from the one-dimensional case tables, in double
// precision; `magnitude` receives the sum of the absolute values of the terms.
struct ReferenceDivergence {
  int width, height;
  double xMass[5][5], yMass[5][5], xDivergence[5][4], yDivergence[5][4];
  ReferenceDivergence(int width, int height) : width(width), height(height) {
    BuildDerivativeTable(width, 0, 0, false, xMass);
    BuildDerivativeTable(height, 0, 0, false, yMass);
    BuildDivergenceTable(width - 1, xDivergence);
    BuildDivergenceTable(height - 1, yDivergence);
  }
  double operator()(const GradientValues& x, const GradientValues& y, int a, int j, int c, double& magnitude) const {
    int cy = BoundaryCase(a, height), cx = BoundaryCase(j, width);
    double sum = 0;
    magnitude = 0;
    for (int xo = -2; xo <= 1; xo++)
      for (int yo = -2; yo <= 2; yo++) {
        int row = a + yo, column = j + xo;
        if (row < 0 || row >= height || column < 0 || column >= width - 1) continue;
        double term = double(xDivergence[cx][xo + 2]) * yMass[cy][yo + 2] * x.At(row, column, c);
        sum += term;
        magnitude += std::fabs(term);
      }
    for (int xo = -2; xo <= 2; xo++)
      for (int yo = -2; yo <= 1; yo++) {
        int row = a + yo, column = j + xo;
        if (row < 0 || row >= height - 1 || column < 0 || column >= width) continue;
        double term = double(xMass[cx][xo + 2]) * yDivergence[cy][yo + 2] * y.At(row, column, c);
        sum += term;
        magnitude += std::fabs(term);
      }
    return sum;
  }
};

// The node driven as the solve drivers drive it, with its rows collected.
struct DivergenceRun {
  RowCollector collector;
  double xNorm2 = 0, yNorm2 = 0, divergenceNorm2 = 0;
  int xRowsRead = 0, yRowsRead = 0;
  DivergenceRun(int width, int height) : collector(width, height, 4 * ((width + 3) / 4) + 3) {}
};

template <class S>
void RunNode(StreamingDivergence<float, 1, 2, 3, S>& node, StreamingGrid& x, StreamingGrid& y, int width, int height,
             bool finishThroughNode, int gradientRows, DivergenceRun& run) {
  StreamedView xView(x), yView(y);
  node.gradientRows = gradientRows;
  node.xSource = &xView;
  node.ySource = &yView;
  node.downstream = &run.collector;
  node.xNorm2 = node.yNorm2 = node.divergenceNorm2 = 0;
  run.collector.upstream = &node;
  node.Init(width, height);
  if (!run.collector.partBounds.empty()) node.ReserveColumnParts(2);
  node.InitRestriction(3);
  if (finishThroughNode) {
    node.FinishRestriction();
  } else {
    while (node.StepRestriction()) {
    }
    run.collector.FinishRestriction();
  }
  run.xNorm2 = node.xNorm2;
  run.yNorm2 = node.yNorm2;
  run.divergenceNorm2 = node.divergenceNorm2;
  run.xRowsRead = xView.current;
  run.yRowsRead = yView.current;
}

// Solve grid and the extents of the two gradient files on it.
struct FieldCase {
  const char* name;
  int width, height;
  int xColumns, xRows, yColumns, yRows;
};
FieldCase FullField(const char* name, int width, int height) {
  return {name, width, height, width - 1, height, width, height - 1};
}
const FieldCase kFieldCases[] = {
    FullField("interior columns in whole vectors", 16, 12),
    FullField("width not a multiple of four", 13, 9),
    FullField("first interior row", 7, 6),
    FullField("no interior row", 9, 5),
    FullField("one pixel", 1, 1),
    FullField("two by two", 2, 2),
    FullField("three by five", 3, 5),
    FullField("five by three", 5, 3),
    FullField("four by four", 4, 4),
    FullField("six by six", 6, 6),
    FullField("wide", 37, 8),
    FullField("tall", 5, 40),
    {"narrower and shorter files", 20, 14, 12, 9, 17, 6},
    {"files one column and row short", 24, 10, 22, 9, 23, 8},
    {"files wider and longer than the grid", 12, 8, 14, 10, 13, 9},
    FullField("rows read in two parts", 1100, 7),
    {"files wider than a grid of two parts, one short", 1030, 6, 1040, 6, 1035, 4},
    {"files more than a part wider than the grid", 1030, 5, 2100, 5, 2090, 4},
    {"empty X file", 10, 8, 0, 0, 10, 7},
    {"empty Y file", 10, 8, 9, 8, 10, 0},
};

template <class S>
class StreamingDivergenceTypes : public ::testing::Test {};
using SampleTypes = ::testing::Types<int, short, float, double, half>;
TYPED_TEST_SUITE(StreamingDivergenceTypes, SampleTypes);

// Every row, boundary and interior alike, equals the tap-by-tap sum; nothing outside the row's
// planes is written; the norms cover every sample read and every value produced.
TYPED_TEST(StreamingDivergenceTypes, RowsEqualTheTableSums) {
  std::mt19937 rng(7);
  for (const FieldCase& field : kFieldCases) {
    for (bool finishThroughNode : {false, true}) {
      SCOPED_TRACE(std::string(field.name) +
                   (finishThroughNode ? ", finished by the node" : ", finished by the level"));
      GradientSource<TypeParam> x(field.xColumns, field.xRows), y(field.yColumns, field.yRows);
      x.Fill(rng);
      y.Fill(rng);
      DivergenceRun run(field.width, field.height);
      StreamingDivergence<float, 1, 2, 3, TypeParam> node;
      RunNode(node, x.grid, y.grid, field.width, field.height, finishThroughNode, 5, run);

      EXPECT_EQ(run.collector.setUps, 1);
      EXPECT_EQ(run.collector.initIterations, 3);
      EXPECT_EQ(run.collector.stepsBeforeFinish, field.height);
      EXPECT_EQ(run.xRowsRead, std::min(field.xRows, field.height));
      EXPECT_EQ(run.yRowsRead, std::min(field.yRows, field.height - 1));

      // A value is the exact sum rounded once, with the rounding leftover of the value kCarryLanes
      // places before it in its block of columns (in row order) added: at most one unit of the largest value away. The
      // leftovers are handed on, not lost, so the errors of a channel sum to a few such units.
      ReferenceDivergence reference(field.width, field.height);
      double largest[kChannels] = {}, errorSum[kChannels] = {};
      for (int a = 0; a < field.height; a++)
        for (int c = 0; c < kChannels; c++)
          for (int j = 0; j < field.width; j++) {
            double magnitude;
            largest[c] = std::max(largest[c], std::fabs(reference(x.values, y.values, a, j, c, magnitude)));
          }
      double divergenceNorm2 = 0;
      int mismatches = 0;
      RowCollector& rows = run.collector;
      for (int a = 0; a < field.height; a++)
        for (int c = 0; c < kChannels; c++) {
          const double unit = largest[c] / (1 << 23);
          for (int j = 0; j < field.width; j++) {
            double magnitude;
            double expected = reference(x.values, y.values, a, j, c, magnitude);
            double actual = rows.Value(a, j, c);
            divergenceNorm2 += actual * actual;
            errorSum[c] += actual - expected;
            if (std::fabs(actual - expected) > 1e-12 * magnitude + unit && mismatches++ < 10)
              ADD_FAILURE() << "row " << a << " column " << j << " channel " << c << ": " << actual
                            << " != " << expected;
          }
          for (int j = field.width; j < rows.planeStride; j++)
            if (rows.Value(a, j, c) != kUntouched && mismatches++ < 10)
              ADD_FAILURE() << "row " << a << " channel " << c << ": column " << j << " past the width was written";
        }

      // Every sample of every row read: the rows of the solve grid, however wide the file.
      auto norm2Of = [](const GradientValues& g, int rowsRead) {
        double sum = 0;
        for (int r = 0; r < rowsRead; r++)
          for (int col = 0; col < g.columns; col++)
            for (int c = 0; c < kChannels; c++) sum += g.At(r, col, c) * g.At(r, col, c);
        return sum;
      };
      double xNorm2 = norm2Of(x.values, std::min(field.xRows, field.height));
      double yNorm2 = norm2Of(y.values, std::min(field.yRows, field.height - 1));
      EXPECT_NEAR(run.xNorm2, xNorm2, 1e-12 * xNorm2);
      EXPECT_NEAR(run.yNorm2, yNorm2, 1e-12 * yNorm2);
      EXPECT_NEAR(run.divergenceNorm2, divergenceNorm2, 1e-12 * divergenceNorm2);
      for (int c = 0; c < kChannels; c++)
        EXPECT_LE(std::fabs(errorSum[c]), RoundingBlocks(field.width) * kCarryLanes / 2 * largest[c] / (1 << 23))
            << "channel " << c << ": the roundings add up";
    }
  }
}

// Forward differences of an image are exactly the gradient of its B-spline function, so their
// divergence is the image under the two-dimensional Laplacian stencil of the same basis.
TYPED_TEST(StreamingDivergenceTypes, DivergenceOfForwardDifferencesIsTheLaplacianOfTheImage) {
  struct SizeCase {
    int width, height;
  } sizes[] = {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 4}, {6, 6}, {8, 7}, {13, 9}, {33, 17}, {64, 6}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> grey(0, 255);
  for (const SizeCase& size : sizes) {
    int w = size.width, h = size.height;
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    std::vector<double> image(static_cast<size_t>(w) * h * kChannels);
    for (double& v : image) v = grey(rng);
    auto u = [&](int row, int column, int c) { return image[kChannels * (static_cast<size_t>(row) * w + column) + c]; };
    GradientSource<TypeParam> x(w - 1, h), y(w, h - 1);
    for (int r = 0; r < h; r++)
      for (int col = 0; col < w; col++)
        for (int c = 0; c < kChannels; c++) {
          if (col + 1 < w) x.Set(r, col, c, u(r, col + 1, c) - u(r, col, c));
          if (r + 1 < h) y.Set(r, col, c, u(r + 1, col, c) - u(r, col, c));
        }
    DivergenceRun run(w, h);
    StreamingDivergence<float, 1, 2, 3, TypeParam> node;
    RunNode(node, x.grid, y.grid, w, h, true, 5, run);

    double mx[5][5], sx[5][5], my[5][5], sy[5][5];
    BuildDerivativeTable(w, 0, 0, false, mx);
    BuildDerivativeTable(w, 1, 1, false, sx);
    BuildDerivativeTable(h, 0, 0, false, my);
    BuildDerivativeTable(h, 1, 1, false, sy);
    int mismatches = 0;
    for (int a = 0; a < h; a++)
      for (int j = 0; j < w; j++)
        for (int c = 0; c < kChannels; c++) {
          int cy = BoundaryCase(a, h), cx = BoundaryCase(j, w);
          double expected = 0, magnitude = 0;
          for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) {
              int row = a + dy, column = j + dx;
              if (row < 0 || row >= h || column < 0 || column >= w) continue;
              double t = sx[cx][dx + 2] * my[cy][dy + 2] + mx[cx][dx + 2] * sy[cy][dy + 2];
              expected += t * u(row, column, c);
              magnitude += std::fabs(t) * u(row, column, c);
            }
          double actual = run.collector.Value(a, j, c);
          if (std::fabs(actual - expected) > 1e-5 * magnitude + 1e-4 && mismatches++ < 10)
            ADD_FAILURE() << "row " << a << " column " << j << " channel " << c << ": " << actual << " != " << expected;
        }
  }
}

// Gradients of the same values give the same right-hand side, bit for bit, in every sample type.
template <class S>
std::vector<float> DivergenceOfValues(const FieldCase& field, const std::vector<double>& xValues,
                                      const std::vector<double>& yValues, int gradientRows = 5) {
  GradientSource<S> x(field.xColumns, field.xRows), y(field.yColumns, field.yRows);
  size_t i = 0;
  for (int r = 0; r < field.xRows; r++)
    for (int col = 0; col < field.xColumns; col++)
      for (int c = 0; c < kChannels; c++) x.Set(r, col, c, xValues[i++]);
  i = 0;
  for (int r = 0; r < field.yRows; r++)
    for (int col = 0; col < field.yColumns; col++)
      for (int c = 0; c < kChannels; c++) y.Set(r, col, c, yValues[i++]);
  DivergenceRun run(field.width, field.height);
  StreamingDivergence<float, 1, 2, 3, S> node;
  RunNode(node, x.grid, y.grid, field.width, field.height, false, gradientRows, run);
  return run.collector.rows;
}

TEST(StreamingDivergence, SampleTypesOfEqualValuesGiveEqualRows) {
  const FieldCase fields[] = {FullField("full", 23, 11), {"narrower and shorter files", 20, 14, 12, 9, 17, 6}};
  std::mt19937 rng(3);
  // Whole numbers of at most 11 bits are exact in every sample type.
  std::uniform_int_distribution<int> draw(-2047, 2047);
  for (const FieldCase& field : fields) {
    SCOPED_TRACE(field.name);
    std::vector<double> xValues(static_cast<size_t>(field.xColumns) * field.xRows * kChannels);
    std::vector<double> yValues(static_cast<size_t>(field.yColumns) * field.yRows * kChannels);
    for (double& v : xValues) v = draw(rng);
    for (double& v : yValues) v = draw(rng);
    std::vector<float> asFloat = DivergenceOfValues<float>(field, xValues, yValues);
    EXPECT_EQ(DivergenceOfValues<int>(field, xValues, yValues), asFloat) << "int";
    EXPECT_EQ(DivergenceOfValues<short>(field, xValues, yValues), asFloat) << "short";
    EXPECT_EQ(DivergenceOfValues<double>(field, xValues, yValues), asFloat) << "double";
    EXPECT_EQ(DivergenceOfValues<half>(field, xValues, yValues), asFloat) << "half";
  }
}

// Rows asked for in column parts cut at rounding-block edges, in either order and with the scratch
// of two solver threads, are the whole rows to the bit, and so is the divergence norm: boundary
// and interior rows, with the four-wide and the eight-wide kernels.
TEST(StreamingDivergence, ColumnPartsGiveTheWholeRowsBits) {
  const int B = kRoundingBlockColumns;
  struct PartCase {
    int width;
    std::vector<int> bounds;
  };
  const PartCase cases[] = {{B, {0, B}},
                            {2 * B + 1, {0, B, 2 * B + 1}},
                            {3 * B + 6, {0, B, 3 * B + 6}},
                            {3 * B + 6, {0, B, 2 * B, 3 * B, 3 * B + 6}},
                            {4 * B + 3, {0, 3 * B, 4 * B, 4 * B + 3}}};
  std::mt19937 rng(11);
  for (bool eightWide : {false, true}) {
    if (ChooseEightWideKernels(eightWide) != eightWide) continue;
    for (const PartCase& c : cases)
      for (bool lastPartFirst : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.width << " columns in " << c.bounds.size() - 1 << " parts"
                                        << (lastPartFirst ? ", last first" : "") << (eightWide ? ", eight-wide" : ""));
        const FieldCase field = FullField("parts", c.width, 9);
        GradientSource<float> x(field.xColumns, field.xRows), y(field.yColumns, field.yRows);
        x.Fill(rng);
        y.Fill(rng);
        DivergenceRun whole(field.width, field.height), parts(field.width, field.height);
        parts.collector.partBounds = c.bounds;
        parts.collector.lastPartFirst = lastPartFirst;
        StreamingDivergence<float, 1, 2, 3, float> wholeNode, partNode;
        RunNode(wholeNode, x.grid, y.grid, field.width, field.height, false, 5, whole);
        RunNode(partNode, x.grid, y.grid, field.width, field.height, false, 5, parts);
        ASSERT_EQ(memcmp(whole.collector.rows.data(), parts.collector.rows.data(),
                         sizeof(float) * whole.collector.rows.size()),
                  0);
        EXPECT_EQ(memcmp(&whole.divergenceNorm2, &parts.divergenceNorm2, sizeof(double)), 0)
            << whole.divergenceNorm2 << " != " << parts.divergenceNorm2;
      }
  }
  ChooseEightWideKernels(true);
}

// Longer gradient windows and a node used again for another size change no value.
TEST(StreamingDivergence, WindowLengthAndReuseLeaveRowsUnchanged) {
  const FieldCase first = FullField("first", 19, 13), second = FullField("second", 10, 27);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> draw(-50, 50);
  auto valuesFor = [&](const FieldCase& f, bool forX) {
    std::vector<double> v(static_cast<size_t>(forX ? f.xColumns * f.xRows : f.yColumns * f.yRows) * kChannels);
    for (double& s : v) s = draw(rng);
    return v;
  };
  std::vector<double> x1 = valuesFor(first, true), y1 = valuesFor(first, false);
  std::vector<double> x2 = valuesFor(second, true), y2 = valuesFor(second, false);
  std::vector<float> expected = DivergenceOfValues<float>(second, x2, y2);
  for (int gradientRows : {6, 9}) {
    SCOPED_TRACE("gradientRows " + std::to_string(gradientRows));
    EXPECT_EQ(DivergenceOfValues<float>(second, x2, y2, gradientRows), expected);
  }

  auto sourceOf = [](const FieldCase& f, const std::vector<double>& values, bool forX) {
    auto* source = new GradientSource<float>(forX ? f.xColumns : f.yColumns, forX ? f.xRows : f.yRows);
    size_t i = 0;
    for (int r = 0; r < source->values.rows; r++)
      for (int col = 0; col < source->values.columns; col++)
        for (int c = 0; c < kChannels; c++) source->Set(r, col, c, values[i++]);
    return std::unique_ptr<GradientSource<float>>(source);
  };
  StreamingDivergence<float, 1, 2, 3, float> node;
  auto xa = sourceOf(first, x1, true), ya = sourceOf(first, y1, false);
  DivergenceRun runA(first.width, first.height);
  RunNode(node, xa->grid, ya->grid, first.width, first.height, false, 5, runA);
  auto xb = sourceOf(second, x2, true), yb = sourceOf(second, y2, false);
  DivergenceRun runB(second.width, second.height);
  RunNode(node, xb->grid, yb->grid, second.width, second.height, false, 5, runB);
  EXPECT_EQ(runB.collector.rows, expected);
}

// The de-interleaving kernel keeps the first `kept` pixels as three planes, leaves the rest of
// each plane alone, and counts every sample of the row in the norm.
template <class S>
class DeinterleaveTypes : public ::testing::Test {};
TYPED_TEST_SUITE(DeinterleaveTypes, SampleTypes);

TYPED_TEST(DeinterleaveTypes, PlanesHoldTheKeptPixelsAndTheNormAllSamples) {
  struct RowCase {
    int pixels, kept;
  } cases[] = {{0, 0},   {1, 1},   {3, 3}, {4, 4}, {5, 5},  {8, 8}, {11, 11},
               {12, 12}, {13, 13}, {9, 8}, {9, 5}, {16, 3}, {7, 0}};
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> draw(-SampleRange<TypeParam>(), SampleRange<TypeParam>());
  for (const RowCase& row : cases) {
    SCOPED_TRACE(std::to_string(row.pixels) + " pixels, " + std::to_string(row.kept) + " kept");
    std::vector<TypeParam> samples(static_cast<size_t>(row.pixels) * kChannels + 1);
    double norm2 = 0;
    for (int i = 0; i < row.pixels * kChannels; i++) {
      samples[i] = MakeSample<TypeParam>(draw(rng));
      norm2 += SampleValue(samples[i]) * SampleValue(samples[i]);
    }
    const int stride = row.pixels + 5;
    std::vector<float> planes(static_cast<size_t>(stride) * kChannels, kUntouched);
    double result = DeinterleaveRow(samples.data(), row.pixels, row.kept, planes.data(), stride);
    EXPECT_NEAR(result, norm2, 1e-12 * norm2);
    for (int c = 0; c < kChannels; c++)
      for (int xIndex = 0; xIndex < stride; xIndex++) {
        float expected =
            xIndex < row.kept ? static_cast<float>(SampleValue(samples[kChannels * xIndex + c])) : kUntouched;
        EXPECT_EQ(planes[c * stride + xIndex], expected) << "channel " << c << " pixel " << xIndex;
      }
  }
}

}  // namespace
