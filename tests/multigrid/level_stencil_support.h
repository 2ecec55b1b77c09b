// The stencil of a level of quadratic B-splines, Mx (x) Sy + Sx (x) My, and its packed relaxation and residual tables, as the kernel tests build them.
#pragma once

#include <memory>

#include "fem/axis.h"
#include "fem/case_tables.h"
#include "fem/level_stencil.h"
#include "multigrid/relaxation_kernels.h"

// The level stencil of a width x height grid; with periodicRows its rows wrap around.
inline void LevelStencil(int width, int height, double stencil[5][5][5][5], bool periodicRows = false) {
  double mx[5][5], sx[5][5], my[5][5], sy[5][5];
  const Axis columns = periodicRows ? PeriodicAxis(width) : ReflectedAxis(width);
  BuildDerivativeTable(columns, 0, 0, false, mx);
  BuildDerivativeTable(columns, 1, 1, false, sx);
  BuildDerivativeTable(height, 0, 0, false, my);
  BuildDerivativeTable(height, 1, 1, false, sy);
  for (int cy = 0; cy < 5; cy++)
    for (int cx = 0; cx < 5; cx++)
      for (int dy = 0; dy < 5; dy++)
        for (int dx = 0; dx < 5; dx++) stencil[cy][cx][dy][dx] = mx[cx][dx] * sy[cy][dy] + sx[cx][dx] * my[cy][dy];
}

// The stencil of a width x height level, normalised as the level solver normalises it.
inline std::unique_ptr<NormalizedStencil> NormalizedLevelStencil(int width, int height) {
  double stencil[5][5][5][5];
  LevelStencil(width, height, stencil);
  auto normalized = std::make_unique<NormalizedStencil>();
  NormalizeLevelStencil(stencil, width, height, *normalized);
  return normalized;
}

// The relaxation table of a width x height level, normalised and packed for the kernels.
inline std::unique_ptr<RelaxationStencil> PackedLevelStencil(int width, int height) {
  auto packed = std::make_unique<RelaxationStencil>();
  PackRelaxationStencil(*NormalizedLevelStencil(width, height), false, *packed);
  return packed;
}

// The residual table of a width x height level, normalised and packed for the kernels.
inline std::unique_ptr<ResidualStencil> PackedResidualStencil(int width, int height) {
  auto packed = std::make_unique<ResidualStencil>();
  PackResidualStencil(*NormalizedLevelStencil(width, height), *packed);
  return packed;
}
