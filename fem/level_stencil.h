// Normalisation of a level's 5 x 5 stencil into the single-precision tables the relaxation reads.
#pragma once

// Natural layout [cy][cx][dy + 2][dx + 2]; the relaxation kernels repack it for their vector width.
struct NormalizedStencil {
  float scale;                   // 1 / T[2][2][2][2] (the largest centre when there is no interior), as float
  float full[5][5][5][5];        // T * scale, centres included
  float relax[5][5][5][5];       // the same with every centre 0
  float reciprocal[5][5];        // 1 / (T * scale)[cy][cx][2][2], per (cy, cx)
  double exact[5][5][5][5];      // T * scale in double precision, for residuals
  int width = 0, height = 0;     // the level's size
  int vectorWidth = 0;           // (width + 3) / 4, the row length in four-float vectors
  bool periodicColumns = false;  // the rows wrap around: column width - 1 is followed by column 0
};

// `stencil` is indexed [cy][cx][dy + 2][dx + 2]. Stores width, height and vectorWidth, then the
// normalised tables. A width that is not a multiple of 4 ends the
// process with "Error: %d is not a multiple of four!!!\n", unless the rows are periodic: those
// have no row ends to pad, and take any width of at least kMinPeriodicWidth.
constexpr int kMinPeriodicWidth = 8;
void NormalizeLevelStencil(const double stencil[5][5][5][5], int width, int height, NormalizedStencil& out,
                           bool periodicColumns = false);
