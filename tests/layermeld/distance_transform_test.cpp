// The distance transform: known distances on small grids of source cells.
#include "layermeld/distance_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Larger than any real distance in the table's grids, where the greatest is 3, so a cell that
// holds it can only mean that no source was found.
constexpr float kFar = 1000.0f;

struct GridCase {
  const char* name;
  int width, height;
  const char* grid;  // rows of 'o' (source) and '.'
  // One distance per cell, row by row: cell (x, y) is at index y * width + x.
  std::vector<float> expected;
};

TEST(DistanceTransform, KnownDistances) {
  const float r2 = std::sqrt(2.0f), r5 = std::sqrt(5.0f);
  const GridCase cases[] = {
      {"no source: everything is far", 3, 2, "......", {kFar, kFar, kFar, kFar, kFar, kFar}},
      {"a source is at 0", 3, 1, ".o.", {1, 0, 1}},
      {"a row measures to its nearest source", 7, 1, "o.....o", {0, 1, 2, 3, 2, 1, 0}},
      {"a corner source: Euclidean distances",
       3, 3,
       "o.."
       "..."
       "...",
       {0, 1, 2, 1, r2, r5, 2, r5, 2 * r2}},
      {"the nearest of two sources",
       5, 3,
       "o...."
       "....."
       "....o",
       {0, 1, 2, r5, 2, 1, r2, r5, r2, 1, 2, r5, 2, 1, 0}},
  };
  for (const GridCase& test : cases) {
    std::vector<uint8_t> source;
    // The grid's rows are adjacent literals joined without a separator, so the characters map
    // straight to cells. The size check below stops a mistyped grid before it is measured with the
    // wrong shape.
    for (const char* c = test.grid; *c; c++) source.push_back(*c == 'o');
    ASSERT_EQ(source.size(), static_cast<size_t>(test.width) * test.height) << test.name;
    std::vector<float> distance = DistanceToNearest(source, test.width, test.height, kFar);
    ASSERT_EQ(distance.size(), test.expected.size()) << test.name;
    for (size_t i = 0; i < distance.size(); i++)
      EXPECT_NEAR(distance[i], test.expected[i], 1e-5) << test.name << " at cell " << i;
  }
}

// Far away the distance is capped, so that interpolating it stays finite.
TEST(DistanceTransform, DistancesAreCappedAtFar) {
  std::vector<uint8_t> source(200, 0);
  // With the only source in cell 0, cell i lies i away: 49 stays below the cap of 50, 50 just
  // meets it and 199 is cut to it.
  source[0] = 1;
  std::vector<float> distance = DistanceToNearest(source, 200, 1, 50.0f);
  EXPECT_EQ(distance[49], 49.0f);
  EXPECT_EQ(distance[50], 50.0f);
  EXPECT_EQ(distance[199], 50.0f);
}

}  // namespace
