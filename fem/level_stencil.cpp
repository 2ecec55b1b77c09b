// Normalisation of a level's 5 x 5 stencil by its interior centre into single-precision tables.
#include "fem/level_stencil.h"

#include "support/fatal_error.h"

void NormalizeLevelStencil(const double stencil[5][5][5][5], int width, int height, NormalizedStencil& out,
                           bool periodicColumns) {
  out.periodicColumns = periodicColumns;
  out.width = width;
  out.height = height;
  out.vectorWidth = (width + 3) / 4;
  // A level of four or fewer samples in a direction has no interior case, and its interior centre
  // is 0; the largest centre of the cases it does have then takes the interior centre's place.
  double centre = stencil[2][2][2][2];
  if (!(centre > 0))
    for (int cy = 0; cy < 5; cy++)
      for (int cx = 0; cx < 5; cx++)
        if (stencil[cy][cx][2][2] > centre) centre = stencil[cy][cx][2][2];
  out.scale = static_cast<float>(centre > 0 ? 1.0 / centre : 1.0);
  double scale = out.scale;
  double normalised[5][5][5][5];
  for (int cy = 0; cy < 5; cy++)
    for (int cx = 0; cx < 5; cx++)
      for (int dy = 0; dy < 5; dy++)
        for (int dx = 0; dx < 5; dx++) out.exact[cy][cx][dy][dx] = normalised[cy][cx][dy][dx] = stencil[cy][cx][dy][dx] * scale;
  if (periodicColumns) {
    if (width < kMinPeriodicWidth)
      FatalError("Error: periodic rows of %d columns are fewer than %d\n", width, kMinPeriodicWidth);
  } else if (width % 4 != 0) {
    FatalError("Error: %d is not a multiple of four!!!\n", width);
  }
  for (int cy = 0; cy < 5; cy++)
    for (int cx = 0; cx < 5; cx++) {
      // Cases that a small level never reaches have a zero centre: their reciprocal stays 0.
      double reciprocalCentre = normalised[cy][cx][2][2] != 0 ? 1.0 / normalised[cy][cx][2][2] : 0.0;
      out.reciprocal[cy][cx] = static_cast<float>(reciprocalCentre);
      for (int dy = 0; dy < 5; dy++)
        for (int dx = 0; dx < 5; dx++) {
          out.full[cy][cx][dy][dx] = static_cast<float>(normalised[cy][cx][dy][dx]);
          out.relax[cy][cx][dy][dx] = (dy == 2 && dx == 2) ? 0.0f : static_cast<float>(normalised[cy][cx][dy][dx]);
        }
    }
}
