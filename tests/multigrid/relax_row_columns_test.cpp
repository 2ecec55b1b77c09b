// A row relaxed or its residual formed in column parts is the row's whole relaxation or residual, to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "multigrid/relaxation_kernels.h"
#include "multigrid/vector_support.h"
#include "level_stencil_support.h"

namespace {

// The five rows of an interior row's stencil and its right-hand side, of random values.
struct RowWindow {
  RowWindow(int width, unsigned seed) : width(width) {
    block = AllocateAlignedFloats(static_cast<size_t>(6) * width);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-50.0f, 50.0f);
    for (int i = 0; i < 6 * width; i++) block[i] = value(random);
    for (int k = 0; k < 5; k++) rows[k] = block + static_cast<size_t>(k) * width;
    rhs = block + static_cast<size_t>(5) * width;
  }
  ~RowWindow() { FreeAlignedFloats(block); }
  RowWindow(const RowWindow&) = delete;
  RowWindow& operator=(const RowWindow&) = delete;

  int width;
  float* block;
  float* rows[5];
  float* rhs;
};

// The row relaxed in the parts between successive `bounds`, taken in the given order, each part
// reading the old values at its edges from `old`: the parts' own row values outside them are those
// of parts relaxed before, as with threads that run ahead.
void RelaxInParts(const RelaxationStencil& stencil, int cy, RowWindow& window, const std::vector<int>& bounds,
                  const std::vector<int>& order, const std::vector<float>& old) {
  RelaxationScratch scratch;
  scratch.Allocate(window.width);
  for (int part : order) {
    const int from = bounds[part], to = bounds[part + 1];
    float before[5];
    RelaxColumnsEdges(old.data(), window.width, from, to, before);
    RelaxRowColumns(stencil, cy, window.rows, window.rhs, window.width, scratch, from, to, before);
  }
}

TEST(RelaxRowColumns, PartsGiveTheWholeRowToTheBit) {
  struct Case {
    int width;
    std::vector<int> bounds;
  };
  // Parts narrower and wider than a chunk of the kernels (512 columns), a last part that is not a
  // multiple of 32 columns wide, and one that stops 8 columns short of the end.
  const std::vector<Case> cases = {
      {64, {0, 32, 64}},
      {200, {0, 32, 64, 96, 192, 200}},
      {1100, {0, 544, 1100}},
      {1100, {0, 32, 608, 1088, 1100}},
      {4096, {0, 1024, 2048, 3072, 4096}},
  };
  // The level's own table (its interior taps mirrored: the weighted pair sums), the same read
  // without the mirror (the plain pair sums) and one whose far taps are not symmetric in dx.
  enum Taps { kMirrored, kPlain, kAsymmetric };
  const int cy = 2;
  for (bool eightWide : {false, true}) {
    ChooseEightWideKernels(eightWide);
    for (const Case& c : cases) {
      for (Taps taps : {kMirrored, kPlain, kAsymmetric}) {
        auto stencil = PackedLevelStencil(c.width, 64);
        if (taps != kMirrored) stencil->interiorMirrored = false;
        if (taps == kAsymmetric)
          for (float& lane : stencil->interiorTaps[cy][0][0]) lane *= 1.25f;
        const int parts = static_cast<int>(c.bounds.size()) - 1;
        std::vector<int> forward(parts), backward(parts);
        for (int p = 0; p < parts; p++) forward[p] = p, backward[p] = parts - 1 - p;

        RowWindow whole(c.width, 7u + taps), split(c.width, 7u + taps);
        std::vector<float> old(whole.rows[2], whole.rows[2] + c.width);
        RelaxationScratch scratch;
        scratch.Allocate(c.width);
        RelaxRow(*stencil, cy, whole.rows, whole.rhs, c.width, scratch);
        for (const std::vector<int>& order : {forward, backward}) {
          memcpy(split.rows[2], old.data(), sizeof(float) * c.width);
          RelaxInParts(*stencil, cy, split, c.bounds, order, old);
          int differing = 0, firstDiffering = -1;
          for (int x = 0; x < c.width; x++)
            if (memcmp(&whole.rows[2][x], &split.rows[2][x], sizeof(float)) != 0 && differing++ == 0)
              firstDiffering = x;
          EXPECT_EQ(differing, 0) << "width " << c.width << ", taps " << taps << ", parts " << parts
                                  << (order == forward ? " left first" : " right first")
                                  << (eightWide ? ", eight-wide" : ", four-wide") << ": first at column "
                                  << firstDiffering;
        }
        // The other rows and the right-hand side are read, never written.
        for (int k : {0, 1, 3, 4})
          EXPECT_EQ(memcmp(split.rows[k], whole.rows[k], sizeof(float) * c.width), 0) << "row " << k;
        EXPECT_EQ(memcmp(split.rhs, whole.rhs, sizeof(float) * c.width), 0);
      }
    }
  }
  ChooseEightWideKernels(true);
}

// A residual row formed in column parts cut at multiples of 4, in either order, has the whole row's
// values to the bit, writes nothing outside its part, and the parts' sums of squares add up to the
// whole row's (each rounding block's to the bit, when the cuts are block edges): interior rows and
// a first row, with the solver's halves among the cuts.
TEST(ResidualColumns, PartsGiveTheWholeRowToTheBit) {
  struct Case {
    int width;
    std::vector<int> bounds;
  };
  const std::vector<Case> cases = {
      {64, {0, 32, 64}},
      {1100, {0, 548, 1100}},
      {1100, {0, 256, 512, 768, 1024, 1100}},
      {4096, {0, 2048, 4096}},
  };
  for (bool eightWide : {false, true}) {
    ChooseEightWideKernels(eightWide);
    for (const Case& c : cases)
      for (int cy : {0, 2})
        for (bool rightFirst : {false, true}) {
          SCOPED_TRACE(testing::Message() << "width " << c.width << ", " << c.bounds.size() - 1 << " parts, row case "
                                          << cy << (rightFirst ? ", right first" : "")
                                          << (eightWide ? ", eight-wide" : ", four-wide"));
          auto stencil = PackedResidualStencil(c.width, 64);
          RowWindow window(c.width + 8, 5u + c.width);
          const float* rows[5];
          for (int k = 0; k < 5; k++) rows[k] = cy == 0 && k < 2 ? nullptr : window.rows[k];
          RelaxationScratch scratch;
          scratch.Allocate(c.width + 8);
          std::vector<double> whole(c.width, std::nan("")), parts(c.width, std::nan(""));
          const size_t blocks = static_cast<size_t>(RoundingBlocks(c.width));
          std::vector<double> wholeBlocks(blocks, -1), wholeRhsBlocks(blocks, -1), partBlocks(blocks, -1),
              partRhsBlocks(blocks, -1);
          double wholeRhs = 0, partRhs = 0, partSquares = 0;
          const double wholeSquares =
              ResidualColumns(*stencil, cy, rows, window.rhs, whole.data(), c.width, scratch, 0, c.width, wholeRhs,
                              false, wholeBlocks.data(), wholeRhsBlocks.data());
          const int count = static_cast<int>(c.bounds.size()) - 1;
          for (int i = 0; i < count; i++) {
            const int p = rightFirst ? count - 1 - i : i, from = c.bounds[p], to = c.bounds[p + 1];
            const std::vector<double> before = parts;
            // Parts that do not start at a block edge keep no block sums.
            const bool blockPart = from % kRoundingBlockColumns == 0;
            partSquares += ResidualColumns(*stencil, cy, rows, window.rhs, parts.data(), c.width, scratch, from, to,
                                           partRhs, false, blockPart ? partBlocks.data() : nullptr,
                                           blockPart ? partRhsBlocks.data() : nullptr);
            for (int x = 0; x < c.width; x++)
              if ((x < from || x >= to) && memcmp(&before[x], &parts[x], sizeof(double)) != 0)
                FAIL() << "column " << x << " written by part " << from << " .. " << to;
          }
          ASSERT_EQ(memcmp(whole.data(), parts.data(), sizeof(double) * c.width), 0);
          EXPECT_NEAR(partSquares, wholeSquares, 1e-12 * wholeSquares);
          EXPECT_NEAR(partRhs, wholeRhs, 1e-12 * wholeRhs);
          // Each block's sums, to the bit when the cuts are block edges, and adding up to the row's.
          const bool blockCuts = std::all_of(c.bounds.begin(), c.bounds.end(),
                                             [&](int b) { return b % kRoundingBlockColumns == 0 || b == c.width; });
          if (blockCuts) {
            EXPECT_EQ(memcmp(wholeBlocks.data(), partBlocks.data(), sizeof(double) * blocks), 0);
            EXPECT_EQ(memcmp(wholeRhsBlocks.data(), partRhsBlocks.data(), sizeof(double) * blocks), 0);
          }
          double blockSum = 0, blockRhsSum = 0;
          for (size_t b = 0; b < blocks; b++) blockSum += wholeBlocks[b], blockRhsSum += wholeRhsBlocks[b];
          EXPECT_NEAR(blockSum, wholeSquares, 1e-12 * wholeSquares);
          EXPECT_NEAR(blockRhsSum, wholeRhs, 1e-12 * wholeRhs);
        }
  }
  ChooseEightWideKernels(true);
}

}  // namespace
