// The covered-mean weights of a coarser level against the prolongation kernel they summarise.
#include "multigrid/mean_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fem/axis.h"
#include "fem/transfer_tables.h"
#include "multigrid/transfer_kernels.h"
#include "multigrid/relaxation_kernels.h"

namespace {

std::vector<double> RandomWeights(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::vector<double> weights(static_cast<size_t>(count));
  for (double& w : weights) w = draw(rng);
  return weights;
}

// A coarse grid prolonged by ProlongChannel into a zero fine grid: the fine grid's sum under any
// outer product of fine weights is the coarse grid's sum under the outer product of the weights
// CoarserMeanWeights carries down, up to the float rounding of the prolonged samples. Sizes where
// the boundary cases of both ends meet or stand apart, rows that end and rows that wrap.
TEST(MeanWeights, CarryAFineWeightedSumToTheCoarseSamples) {
  struct Case {
    int coarseWidth, coarseHeight;
    bool periodic;
  };
  const Case cases[] = {{4, 4, false}, {5, 6, false}, {8, 3, false}, {13, 11, false}, {36, 10, false},
                        {6, 5, true},  {9, 4, true},  {40, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.coarseWidth << " x " << c.coarseHeight << (c.periodic ? " periodic" : ""));
    const int fineWidth = 2 * c.coarseWidth, fineHeight = 2 * c.coarseHeight;
    double prolongX[5][4], prolongY[5][4];
    BuildProlongationTable(Axis{c.coarseWidth, c.periodic}, prolongX);
    BuildProlongationTable(c.coarseHeight, prolongY);
    std::mt19937 rng(7u + c.coarseWidth);
    std::uniform_real_distribution<float> draw(-100.0f, 200.0f);
    std::vector<float> coarse(static_cast<size_t>(c.coarseWidth) * c.coarseHeight);
    for (float& v : coarse) v = draw(rng);
    std::vector<float> fine(static_cast<size_t>(fineWidth) * fineHeight, 0.0f);
    float* weighted = AllocateAlignedFloats(c.coarseWidth);
    for (int r = 0; r < c.coarseHeight; r++) {
      float* rows[4];
      for (int l = 0; l < 4; l++) {
        const int k = 2 * r - 1 + l;
        rows[l] = k >= 0 && k < fineHeight ? &fine[static_cast<size_t>(k) * fineWidth] : nullptr;
      }
      ProlongChannel(&coarse[static_cast<size_t>(r) * c.coarseWidth], c.coarseWidth, c.coarseHeight, r, rows, prolongX,
                     prolongY, weighted, c.periodic);
    }
    FreeAlignedFloats(weighted);

    const std::vector<double> fineX = RandomWeights(fineWidth, 3u), fineY = RandomWeights(fineHeight, 4u);
    const std::vector<double> coarseX = CoarserMeanWeights(fineX, prolongX, c.coarseWidth, c.periodic);
    const std::vector<double> coarseY = CoarserMeanWeights(fineY, prolongY, c.coarseHeight, false);
    ASSERT_EQ(coarseX.size(), static_cast<size_t>(c.coarseWidth));
    ASSERT_EQ(coarseY.size(), static_cast<size_t>(c.coarseHeight));
    double fineSum = 0, coarseSum = 0, scale = 0;
    for (int y = 0; y < fineHeight; y++)
      for (int x = 0; x < fineWidth; x++) {
        const double term = fineY[static_cast<size_t>(y)] * fineX[static_cast<size_t>(x)] *
                            fine[static_cast<size_t>(y) * fineWidth + x];
        fineSum += term;
        scale += std::fabs(term);
      }
    for (int y = 0; y < c.coarseHeight; y++)
      for (int x = 0; x < c.coarseWidth; x++)
        coarseSum += coarseY[static_cast<size_t>(y)] * coarseX[static_cast<size_t>(x)] *
                     coarse[static_cast<size_t>(y) * c.coarseWidth + x];
    EXPECT_NEAR(coarseSum, fineSum, 1e-6 * scale);
  }
}

// The covered indicator: ones on the covered samples only, however the cover compares with the size.
TEST(MeanWeights, CoveredWeightsAreOnesOverTheCoveredSamples) {
  struct Case {
    int size, covered;
    std::vector<double> expected;
  };
  const Case cases[] = {{4, 4, {1, 1, 1, 1}}, {5, 3, {1, 1, 1, 0, 0}}, {3, 0, {0, 0, 0}}, {2, 5, {1, 1}}};
  for (const Case& c : cases) EXPECT_EQ(CoveredMeanWeights(c.size, c.covered), c.expected) << c.size << " " << c.covered;
}

}  // namespace
