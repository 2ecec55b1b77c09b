// Boundary cases and the one- and two-dimensional case tables of the B-spline discretisation.
#pragma once

#include <vector>

#include "fem/axis.h"

enum BoundaryType { ZeroValues = 0, ZeroDerivatives = 1, Periodic = 2 };
extern const char* const BoundaryTypeNames[3];

// 0 for j = 0, 1 for j = 1, 4 for j = n - 1, 3 for j = n - 2, 2 otherwise (tested in that order:
// j <= 1 gives j, else j < n - 2 gives 2, else j - n + 5).
inline int BoundaryCase(int j, int n) { return j <= 1 ? j : (j < n - 2 ? 2 : j - n + 5); }

// Case tables: row c is the row of a representative pixel of boundary case c; entry o belongs to
// the neighbour j + o - 2 (pixel tables) or to the gradient sample j + o - 2 (divergence table).

// Pixel x pixel, values (orders 0, 0), single precision, for N pixels.
void BuildMassTable(int n, float table[5][5]);
// Pixel x pixel with derivative orders (d0, d1), double precision; `negate` flips every sign.
void BuildDerivativeTable(int n, int d0, int d1, bool negate, double table[5][5]);
// Gradient hat x pixel derivative, single precision, for M = N - 1 gradient samples.
void BuildDivergenceTable(int m, float table[5][4]);
// The same in double precision, accumulated in double.
void BuildDivergenceTable(int m, double table[5][4]);

// The same tables for the pixels of an axis. A reflected axis gives the tables above; on a
// periodic axis every pixel is interior, so all five case rows are the interior row, and its
// gradient samples are as many as its pixels (sample n - 1 lies between pixel n - 1 and pixel 0).
void BuildDerivativeTable(const Axis& axis, int d0, int d1, bool negate, double table[5][5]);
void BuildDivergenceTable(const Axis& axis, double table[5][4]);
// The number of gradient samples along an axis: one fewer than the pixels unless it wraps.
inline int GradientSamples(const Axis& axis) {
  return axis.periodic ? axis.count : (axis.count > 0 ? axis.count - 1 : 0);
}

// Two-dimensional divergence stencils: 40 floats per (x case cx, y case cy), starting at
// kDivergenceStencilFloats * (cy + kDivergenceCaseSlots * cx). Floats 0..19 are the X part,
// index 5 * (xOffset + 2) + (yOffset + 2) for x offsets -2..1 and y offsets -2..2, holding
// Dx[cx][xOffset] * My[cy][yOffset]; floats 20..39 are the Y part, index
// 20 + 4 * (xOffset + 2) + (yOffset + 2) for x offsets -2..2 and y offsets -2..1, holding
// Mx[cx][xOffset] * Dy[cy][yOffset]. The sixth slot of each x case is never written.
constexpr int kDivergenceStencilFloats = 40;
constexpr int kDivergenceCaseSlots = 6;
std::vector<float> BuildDivergenceStencils(int height, int width);
