// Tests of the basis-product integrals and of rows integrated with reflected boundaries.
#include <gtest/gtest.h>

#include <vector>

#include "fem/element_integrals.h"

namespace {

// Checks the integrals of products of two shifted basis functions, first as tables and then as
// they are gathered into matrix rows. The table tests compare each neighbour offset with exact
// fractions and check the integration range of that offset. The row tests pass the same tables to
// IntegrateRow with pixel and gradient families of n samples, down to n = 1 where both boundaries
// meet in one row, and check the zeroed slots, the row sums and the agreement of float with
// double.
TEST(ElementPairIntegralsTest, FullIntegralsOfEachKind) {
  struct Case {
    const char* kind;
    int d0, d1;  // -1 for the gradient kind
    std::vector<double> full;
  };
  const Case cases[] = {
      {"mass", 0, 0, {1.0 / 120, 13.0 / 60, 11.0 / 20, 13.0 / 60, 1.0 / 120}},
      {"stiffness", 1, 1, {-1.0 / 6, -1.0 / 3, 1, -1.0 / 3, -1.0 / 6}},
      {"second derivative by value", 2, 0, {1.0 / 6, 1.0 / 3, -1, 1.0 / 3, 1.0 / 6}},
      {"value by second derivative", 0, 2, {1.0 / 6, 1.0 / 3, -1, 1.0 / 3, 1.0 / 6}},
      {"gradient hat by pixel derivative", -1, -1, {1.0 / 6, 1.0 / 2, -1.0 / 2, -1.0 / 6}},
  };
  for (const Case& c : cases) {
    std::vector<double> full;
    // A negative order picks the hat kind, whose table has four offsets instead of the pixel
    // pair's five, so both are copied into one vector and share the comparison below.
    if (c.d0 < 0) {
      GradientPixelIntegrals integrals = MakeGradientPixelIntegrals();
      full.assign(integrals.full, integrals.full + GradientPixelIntegrals::kOffsetCount);
    } else {
      PixelPairIntegrals integrals = MakePixelPairIntegrals(c.d0, c.d1);
      full.assign(integrals.full, integrals.full + PixelPairIntegrals::kOffsetCount);
    }
    ASSERT_EQ(full.size(), c.full.size()) << c.kind;
    for (size_t e = 0; e < full.size(); e++) EXPECT_NEAR(full[e], c.full[e], 1e-14) << c.kind << " slot " << e;
  }
}

TEST(ElementPairIntegralsTest, IntegrationRangesAreTheOverlaps) {
  PixelPairIntegrals pixel = MakePixelPairIntegrals(0, 0);
  for (int e = 0; e < 5; e++) {
    // Slot e holds neighbour offset i = e - 2. The fixed function covers -1 to 2 and its neighbour
    // i - 1 to i + 2, so for e = 0 the overlap runs from max(-3, -1) = -1 to min(0, 2) = 0.
    int i = e - 2;
    EXPECT_EQ(pixel.lo[e], std::max(i - 1, -1)) << i;
    EXPECT_EQ(pixel.hi[e], std::min(i + 2, 2)) << i;
  }
  GradientPixelIntegrals gradient = MakeGradientPixelIntegrals();
  for (int e = 0; e < 4; e++) {
    // The hat covers only i - 1 to i + 1 and its offsets start at -1, so the last slot, e = 3 with
    // i = 2, is integrated from 1 to 2.
    int i = e - 1;
    EXPECT_EQ(gradient.lo[e], std::max(i - 1, -1)) << i;
    EXPECT_EQ(gradient.hi[e], std::min(i + 1, 2)) << i;
  }
  EXPECT_EQ(pixel.shift0, 0.5);
  EXPECT_EQ(pixel.shift1, 0.5);
  EXPECT_EQ(gradient.shift0, 0.0);
  EXPECT_EQ(gradient.shift1, 0.5);
}

TEST(IntegrateRowTest, NeighboursOutsideTheFamilyGiveZeroEntries) {
  PixelPairIntegrals mass = MakePixelPairIntegrals(0, 0);
  GradientPixelIntegrals divergence = MakeGradientPixelIntegrals();
  struct Case {
    int n, j;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {2, 1}, {3, 1}, {6, 0}, {6, 1}, {6, 3}, {6, 4}, {6, 5}};
  for (const Case& c : cases) {
    ElementFamily pixel = PixelFamily(c.n);
    ElementFamily gradient = GradientFamily(c.n);
    DomainRowEntry<double> row[5];
    IntegrateRow(mass, pixel, pixel, c.j, static_cast<double>(c.n), row);
    for (int o = 0; o < 5; o++) {
      int neighbour = c.j + o - 2;
      bool inside = neighbour >= 0 && neighbour < c.n;
      EXPECT_EQ(row[o].index, inside ? neighbour : 0) << "N " << c.n << " j " << c.j << " o " << o;
      // Pixel functions are nowhere negative, so a mass entry inside the family is strictly
      // positive, reflections included.
      if (inside) {
        EXPECT_GT(row[o].value, 0.0);
      } else {
        EXPECT_EQ(row[o].value, 0.0);
      }
    }
    DomainRowEntry<float> gradientRow[4];
    IntegrateRow(divergence, gradient, pixel, c.j, static_cast<float>(c.n), gradientRow);
    for (int o = 0; o < 4; o++) {
      // There are n - 1 gradient samples, one fewer than pixels, so for n = 1 all four slots are
      // outside. With n = 3 and j = 1 the slots name samples -1 to 2, and only 0 and 1 are inside.
      int sample = c.j + o - 2;
      bool inside = sample >= 0 && sample < c.n - 1;
      EXPECT_EQ(gradientRow[o].index, inside ? sample : 0) << "N " << c.n << " j " << c.j << " o " << o;
      if (!inside) {
        EXPECT_EQ(gradientRow[o].value, 0.0f);
      }
    }
  }
}

TEST(IntegrateRowTest, PrecisionsAgreeAndMassRowsSumToOne) {
  const int derivativeOrders[][2] = {{0, 0}, {1, 1}, {2, 0}, {0, 2}};
  for (const auto& orders : derivativeOrders) {
    PixelPairIntegrals integrals = MakePixelPairIntegrals(orders[0], orders[1]);
    for (int n = 1; n <= 8; n++) {
      ElementFamily pixel = PixelFamily(n);
      for (int j = 0; j < n; j++) {
        DomainRowEntry<double> exact[5];
        DomainRowEntry<float> single[5];
        IntegrateRow(integrals, pixel, pixel, j, static_cast<double>(n), exact);
        IntegrateRow(integrals, pixel, pixel, j, static_cast<float>(n), single);
        double sum = 0;
        for (int o = 0; o < 5; o++) {
          EXPECT_EQ(single[o].index, exact[o].index);
          EXPECT_NEAR(single[o].value, exact[o].value, 1e-6);
          sum += exact[o].value;
        }
        // The extensions of all pixel functions sum to 1 over the domain, so a value row sums
        // to the integral of one function (1) and a derivative row to 0.
        double expected = (orders[0] == 0 && orders[1] == 0) ? 1 : 0;
        EXPECT_NEAR(sum, expected, 1e-13) << "orders " << orders[0] << orders[1] << " N " << n << " j " << j;
      }
    }
  }
}

TEST(IntegrateRowTest, DivergenceRowsMatchIntegrationByParts) {
  // The divergence entries of pixel j are the integrals of hat g times the slope of pixel j; a
  // constant gradient (every hat weight 1) integrates the slope over the interior vertices only,
  // which for an interior pixel is 0.
  GradientPixelIntegrals integrals = MakeGradientPixelIntegrals();
  for (int n = 5; n <= 9; n++) {
    ElementFamily pixel = PixelFamily(n), gradient = GradientFamily(n);
    // Rows 2 to n - 3 have all four gradient samples inside. For n = 5 that leaves j = 2 with
    // samples 0 to 3, whose table values 1/6 + 1/2 - 1/2 - 1/6 cancel.
    for (int j = 2; j < n - 2; j++) {
      DomainRowEntry<float> row[4];
      IntegrateRow(integrals, gradient, pixel, j, static_cast<float>(n), row);
      float sum = row[0].value + row[1].value + row[2].value + row[3].value;
      EXPECT_NEAR(sum, 0.0f, 1e-6f) << "N " << n << " j " << j;
    }
  }
}

}  // namespace
