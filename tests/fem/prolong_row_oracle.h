// The prolongation of a row written out from the transfer tables, sample by sample: the oracle
// that the vector kernels of the solver must equal to the bit.
#pragma once

#include "fem/case_tables.h"

namespace transfer_oracle {

// Adds coarse row r (three planes `coarsePlaneStride` floats apart, coarseWidth samples each, of a
// grid coarseHeight rows high), prolonged, into fine rows 2r - 1 .. 2r + 2. fineRows[l] is fine
// row 2r - 1 + l (three planes `finePlaneStride` floats apart), null when that row lies outside
// 0 .. fineHeight - 1. prolongX and prolongY are the fine level's tables (built for coarse counts).
inline void ProlongRow(const float* coarseRow, int coarsePlaneStride, int coarseWidth, int coarseHeight, int r,
                float* const fineRows[4], int finePlaneStride, int fineHeight, const double prolongX[5][4],
                const double prolongY[5][4]) {
  if (r < 0 || r >= coarseHeight) return;
  int cy = BoundaryCase(r, coarseHeight);
  int fineWidth = 2 * coarseWidth;
  for (int channel = 0; channel < 3; channel++) {
    const float* coarse = coarseRow + static_cast<long>(channel) * coarsePlaneStride;
    for (int x = 0; x < coarseWidth; x++) {
      int cx = BoundaryCase(x, coarseWidth);
      for (int l = 0; l < 4; l++) {
        int k = 2 * r - 1 + l;
        if (k < 0 || k >= fineHeight || !fineRows[l]) continue;
        float* fine = fineRows[l] + static_cast<long>(channel) * finePlaneStride;
        float t = static_cast<float>(coarse[x] * prolongY[cy][l]);
        for (int m = 0; m < 4; m++) {
          int column = 2 * x - 1 + m;
          // The weights of the columns just outside the row are zero; they are not touched.
          if (column < 0 || column >= fineWidth) continue;
          fine[column] = static_cast<float>(fine[column] + t * prolongX[cx][m]);
        }
      }
    }
  }
}

}  // namespace transfer_oracle
