// Interior rows at interior columns are updated without a multiplication: their centre is exactly 1.
#include <gtest/gtest.h>

#include <memory>

#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "multigrid/relaxation_kernels.h"
#include "level_stencil_support.h"

namespace {

TEST(InteriorUpdate, FirstResiduePassTakesTheRightHandSideUnscaled) {
  const int width = 16, height = 16;
  auto packed = PackedLevelStencil(width, height);

  for (bool eightWide : {false, true}) {
    ChooseEightWideKernels(eightWide);
    float* rowBlock = AllocateAlignedFloats(5 * width);
    float* rhs = AllocateAlignedFloats(width);
    for (int x = 0; x < width; x++) rhs[x] = 1.0f;
    float* rows[5];
    for (int k = 0; k < 5; k++) rows[k] = rowBlock + k * width;
    RelaxationScratch scratch;
    scratch.Allocate(width);
    RelaxRow(*packed, 2, rows, rhs, width, scratch);
    // Columns 4, 8 and 12 are interior and come first (residue 0) with every neighbour still 0.
    for (int x : {4, 8, 12}) EXPECT_EQ(rows[2][x], 1.0f) << "column " << x << (eightWide ? " eight-wide" : "");
    FreeAlignedFloats(rowBlock);
    FreeAlignedFloats(rhs);
  }
  ChooseEightWideKernels(true);
}

}  // namespace
