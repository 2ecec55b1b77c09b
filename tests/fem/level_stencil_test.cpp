// Tests of the normalisation of a level's two-dimensional stencil into the relaxation tables.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"

namespace {

// The Laplacian stencil of a width x height level from its case tables, [cy][cx][dy][dx].
void BuildLaplacian(int width, int height, double stencil[5][5][5][5]) {
  double massX[5][5], stiffnessX[5][5], massY[5][5], stiffnessY[5][5];
  BuildDerivativeTable(width, 0, 0, false, massX);
  BuildDerivativeTable(width, 1, 1, false, stiffnessX);
  BuildDerivativeTable(height, 0, 0, false, massY);
  BuildDerivativeTable(height, 1, 1, false, stiffnessY);
  for (int cy = 0; cy < 5; cy++)
    for (int cx = 0; cx < 5; cx++)
      for (int dy = 0; dy < 5; dy++)
        for (int dx = 0; dx < 5; dx++)
          stencil[cy][cx][dy][dx] = stiffnessX[cx][dx] * massY[cy][dy] + massX[cx][dx] * stiffnessY[cy][dy];
}

TEST(NormalizeLevelStencilTest, TablesOfAcceptedWidths) {
  struct Case {
    int width, height, vectorWidth;
  };
  const Case cases[] = {{12, 8, 3}, {8, 5, 2}, {16, 16, 4}, {64, 5, 16}, {8, 100, 2}};
  for (const Case& c : cases) {
    double stencil[5][5][5][5];
    BuildLaplacian(c.width, c.height, stencil);
    auto normalised = std::make_unique<NormalizedStencil>();
    NormalizeLevelStencil(stencil, c.width, c.height, *normalised);
    EXPECT_EQ(normalised->width, c.width);
    EXPECT_EQ(normalised->height, c.height);
    EXPECT_EQ(normalised->vectorWidth, c.vectorWidth);
    // The interior centre of the Laplacian is 11/10.
    EXPECT_EQ(normalised->scale, static_cast<float>(10.0 / 11));
    EXPECT_NEAR(normalised->full[2][2][2][2], 1.0f, 1e-7f);
    double scale = normalised->scale;
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 5; cx++) {
        double centre = stencil[cy][cx][2][2] * scale;
        EXPECT_EQ(normalised->reciprocal[cy][cx], static_cast<float>(1.0 / centre)) << cy << " " << cx;
        for (int dy = 0; dy < 5; dy++)
          for (int dx = 0; dx < 5; dx++) {
            float expected = static_cast<float>(stencil[cy][cx][dy][dx] * scale);
            EXPECT_EQ(normalised->full[cy][cx][dy][dx], expected);
            bool isCentre = dy == 2 && dx == 2;
            EXPECT_EQ(normalised->relax[cy][cx][dy][dx], isCentre ? 0.0f : expected);
          }
      }
  }
}

TEST(NormalizeLevelStencilTest, InteriorTableIsTheScaledLaplacian) {
  const double laplacian[5][5] = {{-1.0 / 360, -7.0 / 180, -1.0 / 12, -7.0 / 180, -1.0 / 360},
                                  {-7.0 / 180, -13.0 / 90, 1.0 / 30, -13.0 / 90, -7.0 / 180},
                                  {-1.0 / 12, 1.0 / 30, 11.0 / 10, 1.0 / 30, -1.0 / 12},
                                  {-7.0 / 180, -13.0 / 90, 1.0 / 30, -13.0 / 90, -7.0 / 180},
                                  {-1.0 / 360, -7.0 / 180, -1.0 / 12, -7.0 / 180, -1.0 / 360}};
  double stencil[5][5][5][5];
  BuildLaplacian(20, 20, stencil);
  auto normalised = std::make_unique<NormalizedStencil>();
  NormalizeLevelStencil(stencil, 20, 20, *normalised);
  for (int dy = 0; dy < 5; dy++)
    for (int dx = 0; dx < 5; dx++)
      EXPECT_NEAR(normalised->full[2][2][dy][dx], laplacian[dy][dx] * 10 / 11, 1e-7) << dy << " " << dx;
  EXPECT_NEAR(normalised->reciprocal[2][2], 1.0f, 1e-7f);
}

TEST(NormalizeLevelStencilDeathTest, WidthNotAMultipleOfFourEndsTheProcess) {
  const int widths[] = {10, 6, 13};
  for (int width : widths) {
    double stencil[5][5][5][5];
    BuildLaplacian(width, 8, stencil);
    NormalizedStencil normalised;
    std::string message = "^Error: " + std::to_string(width) + " is not a multiple of four!!!\n$";
    EXPECT_EXIT(NormalizeLevelStencil(stencil, width, 8, normalised), testing::ExitedWithCode(1), message)
        << width;
  }
}

}  // namespace

// Levels of four or fewer samples in a direction have no interior case: the tables of every case
// they use must still be finite, with positive centres, so that the relaxation can run on them.
TEST(NormalizeLevelStencilTest, SmallLevelsHaveFiniteTables) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{4, 2}, {4, 4}, {4, 3}, {8, 2}, {4, 16}, {4, 1}};
  for (const Case& c : cases) {
    double stencil[5][5][5][5];
    BuildLaplacian(c.width, c.height, stencil);
    auto normalised = std::make_unique<NormalizedStencil>();
    NormalizeLevelStencil(stencil, c.width, c.height, *normalised);
    EXPECT_TRUE(std::isfinite(normalised->scale) && normalised->scale > 0) << c.width << " x " << c.height;
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) {
        int cy = BoundaryCase(y, c.height), cx = BoundaryCase(x, c.width);
        EXPECT_GT(normalised->full[cy][cx][2][2], 0.0f) << x << ", " << y;
        EXPECT_FLOAT_EQ(normalised->reciprocal[cy][cx] * normalised->full[cy][cx][2][2], 1.0f);
        for (int dy = 0; dy < 5; dy++)
          for (int dx = 0; dx < 5; dx++) EXPECT_TRUE(std::isfinite(normalised->full[cy][cx][dy][dx]));
      }
  }
}

// The taps that an interior row or column shares with its mirror image come out of the quadrature
// a few units in the last place apart; the residual kernels add mirrored samples first, so the
// double-precision table must hold them equal, within rounding of what was built. Mirror taps that
// truly differ (a stencil that is not symmetric) are kept as given.
TEST(NormalizeLevelStencilTest, MirrorTapsOfInteriorRowsAndColumnsAreEqual) {
  struct Case {
    const char* name;
    double skew;  // added to one tap of the interior case before normalising
    bool equalized;
  };
  const Case cases[] = {{"quadrature rounding", 0.0, true}, {"an asymmetric stencil", 1e-6, false}};
  for (const Case& c : cases) {
    double stencil[5][5][5][5];
    BuildLaplacian(24, 20, stencil);
    stencil[2][2][0][1] += c.skew;
    auto normalised = std::make_unique<NormalizedStencil>();
    NormalizeLevelStencil(stencil, 24, 20, *normalised);
    const double scale = normalised->scale;
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 5; cx++)
        for (int dy = 0; dy < 5; dy++)
          for (int dx = 0; dx < 5; dx++) {
            const double tap = normalised->exact[cy][cx][dy][dx], built = stencil[cy][cx][dy][dx] * scale;
            ASSERT_NEAR(tap, built, 1e-14) << c.name << " " << cy << cx << dy << dx;
            // Interior columns mirror their columns, interior rows their rows.
            const bool skewedOrbit = cy == 2 && cx == 2 && (dy == 0 || dy == 4) && (dx == 1 || dx == 3);
            if (skewedOrbit) continue;
            if (cx == 2) {
              EXPECT_EQ(tap, normalised->exact[cy][cx][dy][4 - dx]) << c.name << " " << cy << dy << dx;
            }
            if (cy == 2) {
              EXPECT_EQ(tap, normalised->exact[cy][cx][4 - dy][dx]) << c.name << " " << cx << dy << dx;
            }
          }
    // The skewed tap and its three mirrors: equal after quadrature rounding, apart once skewed.
    const double(&interior)[5][5] = normalised->exact[2][2];
    EXPECT_EQ(interior[0][1] == interior[0][3], c.equalized) << c.name;
    EXPECT_EQ(interior[0][1] == interior[4][1], c.equalized) << c.name;
  }
}
