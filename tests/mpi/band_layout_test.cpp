// The bands that the ranks of a distributed solve hold: nesting, coverage, alignment and the refusal of bands too narrow.
#include "relumine_mpi/band_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct LayoutCase {
  int solveWidth, chainLevels, ranks;
  int expectedLevels;
};

// Every rank's bands tile every shared level without gaps, start on multiples of 4, halve from
// level to level, hold at least the halo's width and carry halo columns exactly where a
// neighbour lies.
TEST(BandLayout, BandsTileNestAndAlignOnEveryLevel) {
  const LayoutCase cases[] = {
      // 76 columns at the fourth level are 19 units: 2 ranks get 9 and 10 there, 3 ranks only 6
      // (they share three levels, 12 or 13 units of 8 columns at the third), 10 ranks share the
      // finest level alone (15 or 16 units).
      {608, 4, 1, 4}, {608, 4, 2, 4}, {608, 4, 3, 3}, {608, 4, 4, 3}, {608, 4, 8, 2}, {608, 4, 10, 1},
      // Bands of 8 columns: the finest level only.
      {24, 1, 3, 1}, {64, 2, 8, 1},
      {16384, 5, 8, 5}, {16384, 5, 256, 2}, {1 << 20, 11, 256, 8},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.solveWidth) + " columns, " + std::to_string(c.ranks) + " ranks");
    std::vector<BandLayout> layouts(c.ranks);
    std::string problem;
    for (int r = 0; r < c.ranks; r++) ASSERT_TRUE(MakeBandLayout(c.solveWidth, c.chainLevels, c.ranks, r, layouts[r], problem));
    for (int k = 0; k < c.expectedLevels; k++) {
      int next = 0;
      for (int r = 0; r < c.ranks; r++) {
        ASSERT_EQ(layouts[r].levels, c.expectedLevels);
        const BandLevel& band = layouts[r].level[k];
        EXPECT_EQ(band.levelWidth, c.solveWidth >> k);
        EXPECT_EQ(band.bandStart, next);
        EXPECT_EQ(band.bandStart % 4, 0);
        EXPECT_EQ(band.bandWidth % 4, 0);
        EXPECT_GE(band.bandWidth, kBandHalo);
        EXPECT_EQ(band.haloLeft, r > 0 ? kBandHalo : 0);
        EXPECT_EQ(band.haloRight, r + 1 < c.ranks ? kBandHalo : 0);
        if (k > 0) {
          EXPECT_EQ(2 * band.bandStart, layouts[r].level[k - 1].bandStart);
          EXPECT_EQ(2 * band.bandWidth, layouts[r].level[k - 1].bandWidth);
        }
        next = band.bandStart + band.bandWidth;
      }
      EXPECT_EQ(next, c.solveWidth >> k);
    }
  }
}

// The units of the coarsest shared level are dealt out as evenly as they go.
TEST(BandLayout, UnitsAreDealtOutEvenly) {
  std::string problem;
  int smallest = 1 << 30, largest = 0;
  for (int r = 0; r < 3; r++) {
    BandLayout layout;
    ASSERT_TRUE(MakeBandLayout(608, 4, 3, r, layout, problem));
    const int units = layout.level.back().bandWidth / 4;
    smallest = std::min(smallest, units);
    largest = std::max(largest, units);
  }
  EXPECT_LE(largest - smallest, 1);
}

TEST(BandLayout, BandsNarrowerThanTheHaloAreRefusedWithTheMostRanksThatFit) {
  BandLayout layout;
  std::string problem;
  EXPECT_FALSE(MakeBandLayout(24, 1, 4, 0, layout, problem));
  EXPECT_EQ(problem,
            "The solve grid's 24 columns leave 4 ranks bands narrower than the 8 columns each needs: run on at most "
            "3 ranks");
  EXPECT_TRUE(MakeBandLayout(24, 1, 3, 0, layout, problem));
}

}  // namespace
