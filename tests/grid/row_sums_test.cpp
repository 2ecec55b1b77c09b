// Sums of float rows: every sample counted once, whatever the count's remainder by the lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "grid/row_sums.h"

namespace {

// Half-integers far apart in size sum exactly in double precision in any order, so a sample
// dropped, counted twice or rounded to float on the way shows as an inexact total.
TEST(SumFloats, CountsEverySampleOnceAtEveryRemainder) {
  for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 4099}) {
    std::vector<float> values(static_cast<size_t>(count));
    double expected = 0;
    for (int i = 0; i < count; i++) {
      values[static_cast<size_t>(i)] = static_cast<float>((i % 5 == 0 ? 1048576.5 : 0.5) + (i % 11)) * (i % 3 ? 1 : -1);
      expected += static_cast<double>(values[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(SumFloats(values.data(), count), expected) << count << " samples";
  }
}

// A long row of values that float sums would round away: the partial sums stay in double precision.
TEST(SumFloats, KeepsDoublePrecisionOverLongRows) {
  const int count = 1 << 20;
  std::vector<float> values(static_cast<size_t>(count), 1.0f + 1.0f / 1024);
  values[0] = 16777216.0f;  // 2^24: every later 1 + 2^-10 would vanish from a float total
  EXPECT_DOUBLE_EQ(SumFloats(values.data(), count), 16777216.0 + (count - 1) * (1.0 + 1.0 / 1024));
}

}  // namespace
