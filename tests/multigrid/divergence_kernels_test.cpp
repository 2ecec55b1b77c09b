// The divergence's separable column sums in parts: the same bits as over the whole run of columns.
#include "multigrid/divergence_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "multigrid/vector_support.h"
#include "kernel_widths.h"

namespace {

class DivergenceKernels : public KernelWidths {};

// Runs of columns cut anywhere, in parts taken in either order: each part writes the run's values
// to the bit (the vector loop's fused sums round otherwise than one by one) and nothing outside itself.
TEST_P(DivergenceKernels, SeparableColumnsOfPartsAreTheWholeRunsColumns) {
  struct Case {
    int begin, end;
    std::vector<int> bounds;
  };
  const Case cases[] = {
      {2, 514, {0, 256, 516}},                 // the divergence's interior columns, cut at a block edge
      {2, 774, {0, 256, 512, 768, 776}},       // and at every block edge
      {2, 30, {0, 5, 6, 13, 14, 22, 32}},      // cut anywhere
      {3, 40, {0, 3, 4, 11, 40}},              // a run from an odd column
      {2, 29, {0, 9, 17, 26, 28, 31}},         // a run that ends in columns done one by one
      {2, 12, {0, 7, 8, 14}},                  // parts within one group
  };
  std::mt19937 random(3);
  std::uniform_real_distribution<double> draw(-1000.0, 1000.0);
  const double mass[5] = {1 / 120., 13 / 60., 11 / 20., 13 / 60., 1 / 120.};
  const double divergence[4] = {1 / 6., 0.5, -0.5, -1 / 6.};
  for (const Case& c : cases)
    for (bool lastFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << "columns " << c.begin << " .. " << c.end << ", " << c.bounds.size() - 1
                                      << " parts" << (lastFirst ? ", last first" : ""));
      const int columns = c.bounds.back() + 4;
      std::vector<double> cy(columns + 8), cx(columns + 8);
      for (double& v : cy) v = draw(random);
      for (double& v : cx) v = draw(random);
      const double* y = cy.data() + 4;
      const double* x = cx.data() + 4;
      std::vector<double> whole(columns, std::nan("")), parts(columns, std::nan(""));
      SeparableColumns(y, x, mass, divergence, whole.data(), c.begin, c.end);
      const int count = static_cast<int>(c.bounds.size()) - 1;
      for (int i = 0; i < count; i++) {
        const int p = lastFirst ? count - 1 - i : i, from = c.bounds[p], to = c.bounds[p + 1];
        const std::vector<double> before = parts;
        SeparableColumnsOfPart(y, x, mass, divergence, parts.data(), c.begin, c.end, from, to);
        for (int j = 0; j < columns; j++)
          if ((j < from || j >= to) && memcmp(&before[j], &parts[j], sizeof(double)) != 0)
            FAIL() << "column " << j << " written by part " << from << " .. " << to;
      }
      for (int j = 0; j < columns; j++)
        ASSERT_EQ(memcmp(&whole[j], &parts[j], sizeof(double)), 0) << "column " << j << ": " << whole[j] << " != " << parts[j];
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, DivergenceKernels, ::testing::Bool(), KernelWidthName);

}  // namespace
