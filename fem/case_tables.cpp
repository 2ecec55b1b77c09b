// The five-case mass, derivative and divergence tables and the two-dimensional divergence stencils.
#include "fem/case_tables.h"

#include "fem/element_integrals.h"

const char* const BoundaryTypeNames[3] = {"Zero Boundary Values", "Zero Boundary Derivatives", "Periodic Boundary"};

namespace {

// Fills the five case rows from the rows of representative columns: 0 and 1, then N - 1 into
// row 4 and N - 2 into row 3, then 2 only when N > 4. `writeRow(c, j)` writes table row c for column j.
template <class WriteRow>
void FillCaseRows(int n, WriteRow writeRow) {
  for (int j = 0; j < 2 && j < n; j++) writeRow(j, j);
  if (n - 1 >= 0) writeRow(4, n - 1);
  if (n - 2 >= 0) writeRow(3, n - 2);
  if (n > 4) writeRow(2, 2);
}

}  // namespace

void BuildMassTable(int n, float table[5][5]) {
  for (int c = 0; c < 5; c++)
    for (int o = 0; o < 5; o++) table[c][o] = 0;
  PixelPairIntegrals integrals = MakePixelPairIntegrals(0, 0);
  ElementFamily pixel = PixelFamily(n);
  FillCaseRows(n, [&](int c, int j) {
    DomainRowEntry<float> row[5];
    IntegrateRow(integrals, pixel, pixel, j, static_cast<float>(n), row);
    for (int o = 0; o < 5; o++) table[c][o] = row[o].value;
  });
}

void BuildDerivativeTable(int n, int d0, int d1, bool negate, double table[5][5]) {
  for (int c = 0; c < 5; c++)
    for (int o = 0; o < 5; o++) table[c][o] = 0;
  PixelPairIntegrals integrals = MakePixelPairIntegrals(d0, d1);
  ElementFamily pixel = PixelFamily(n);
  FillCaseRows(n, [&](int c, int j) {
    DomainRowEntry<double> row[5];
    IntegrateRow(integrals, pixel, pixel, j, static_cast<double>(n), row);
    for (int o = 0; o < 5; o++) table[c][o] = row[o].value;
  });
  if (negate)
    for (int c = 0; c < 5; c++)
      for (int o = 0; o < 5; o++) table[c][o] = -table[c][o];
}

namespace {

// The divergence table in the precision of `Sample`, its entries integrated in that precision.
template <class Sample>
void FillDivergenceTable(int m, Sample table[5][4]) {
  for (int c = 0; c < 5; c++)
    for (int o = 0; o < 4; o++) table[c][o] = 0;
  int n = m + 1;
  GradientPixelIntegrals integrals = MakeGradientPixelIntegrals();
  ElementFamily gradient = GradientFamily(n);
  ElementFamily pixel = PixelFamily(n);
  FillCaseRows(n, [&](int c, int j) {
    DomainRowEntry<Sample> row[4];
    IntegrateRow(integrals, gradient, pixel, j, static_cast<Sample>(n), row);
    for (int o = 0; o < 4; o++) table[c][o] = row[o].value;
  });
}

}  // namespace

void BuildDivergenceTable(int m, float table[5][4]) { FillDivergenceTable(m, table); }

void BuildDivergenceTable(int m, double table[5][4]) { FillDivergenceTable(m, table); }

namespace {

// A periodic axis long enough that its interior row sees no wrapped copy of itself: the pixels of
// a reflected axis this long give that row at pixel 2.
constexpr int kInteriorPixels = 16;

template <class Table>
void CopyInteriorRow(Table& table) {
  for (int c = 0; c < 5; c++)
    if (c != 2)
      for (size_t o = 0; o < sizeof(table[0]) / sizeof(table[0][0]); o++) table[c][o] = table[2][o];
}

}  // namespace

void BuildDerivativeTable(const Axis& axis, int d0, int d1, bool negate, double table[5][5]) {
  if (!axis.periodic) return BuildDerivativeTable(axis.count, d0, d1, negate, table);
  BuildDerivativeTable(kInteriorPixels, d0, d1, negate, table);
  CopyInteriorRow(table);
}

void BuildDivergenceTable(const Axis& axis, double table[5][4]) {
  if (!axis.periodic) return BuildDivergenceTable(axis.count - 1, table);
  BuildDivergenceTable(kInteriorPixels - 1, table);
  CopyInteriorRow(table);
}

std::vector<float> BuildDivergenceStencils(int height, int width) {
  float massX[5][5], massY[5][5], divergenceX[5][4], divergenceY[5][4];
  BuildMassTable(width, massX);
  BuildDivergenceTable(width - 1, divergenceX);
  BuildMassTable(height, massY);
  BuildDivergenceTable(height - 1, divergenceY);

  std::vector<float> stencils(static_cast<size_t>(kDivergenceStencilFloats) * kDivergenceCaseSlots * 5, 0.0f);
  for (int cx = 0; cx < 5; cx++)
    for (int cy = 0; cy < 5; cy++) {
      float* stencil = &stencils[static_cast<size_t>(kDivergenceStencilFloats) * (cy + kDivergenceCaseSlots * cx)];
      for (int xOffset = 0; xOffset < 4; xOffset++)
        for (int yOffset = 0; yOffset < 5; yOffset++)
          stencil[5 * xOffset + yOffset] = divergenceX[cx][xOffset] * massY[cy][yOffset];
      for (int xOffset = 0; xOffset < 5; xOffset++)
        for (int yOffset = 0; yOffset < 4; yOffset++)
          stencil[20 + 4 * xOffset + yOffset] = massX[cx][xOffset] * divergenceY[cy][yOffset];
    }
  return stencils;
}
