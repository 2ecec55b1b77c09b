// Normalisation of a level's 5 x 5 stencil by its interior centre into single-precision tables.
#include "fem/level_stencil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/fatal_error.h"

namespace {

// Whether two taps agree up to the rounding of the quadrature that made them.
bool AgreeToRounding(double a, double b) {
  return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

// An interior column couples to the columns either side of it alike, and an interior row to the
// rows above and below it alike; the quadrature gives such mirror taps that differ in their last
// bits. Each set of mirror taps that agree to rounding takes their mean, so that the kernels may
// add the mirrored samples before multiplying. Taps that truly differ are left as they are.
void EqualizeMirrorTaps(double table[5][5][5][5]) {
  for (int cy = 0; cy < 5; cy++)
    for (int cx = 0; cx < 5; cx++) {
      double(&taps)[5][5] = table[cy][cx];
      const bool mirrorRows = cy == 2, mirrorColumns = cx == 2;
      for (int dy = 0; dy <= (mirrorRows ? 2 : 4); dy++)
        for (int dx = 0; dx <= (mirrorColumns ? 2 : 4); dx++) {
          double* orbit[4];
          int count = 0;
          const int rowsOf[2] = {dy, 4 - dy}, columnsOf[2] = {dx, 4 - dx};
          for (int i = 0; i < (mirrorRows && dy != 2 ? 2 : 1); i++)
            for (int j = 0; j < (mirrorColumns && dx != 2 ? 2 : 1); j++) orbit[count++] = &taps[rowsOf[i]][columnsOf[j]];
          if (count == 1) continue;
          bool agree = true;
          double sum = 0;
          for (int k = 0; k < count; k++) {
            agree = agree && AgreeToRounding(*orbit[k], *orbit[0]);
            sum += *orbit[k];
          }
          if (!agree) continue;
          for (int k = 0; k < count; k++) *orbit[k] = sum / count;
        }
    }
}

}  // namespace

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
        for (int dx = 0; dx < 5; dx++) normalised[cy][cx][dy][dx] = stencil[cy][cx][dy][dx] * scale;
  EqualizeMirrorTaps(normalised);
  memcpy(out.exact, normalised, sizeof(out.exact));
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
