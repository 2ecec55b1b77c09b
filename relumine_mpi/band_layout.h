// The vertical band of every multigrid level that one rank of a distributed solve holds.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

// Halo columns held on either side of a band, at every level. The stencil reaches two columns,
// a residual that the coarser level restricts one column past the band, and the first and last
// columns of a held row take boundary cases: eight keep all of that inside the halo.
constexpr int kBandHalo = 8;

struct BandLevel {
  int levelWidth = 0;               // the whole level's width
  int bandStart = 0, bandWidth = 0;  // the columns the rank owns
  int haloLeft = 0, haloRight = 0;   // kBandHalo, or 0 at the level's left or right edge
  int origin() const { return bandStart - haloLeft; }
  int rowWidth() const { return haloLeft + bandWidth + haloRight; }
  // The owned columns that lie inside an image `imageWidth` wide (the rest pad the solve grid).
  int imageColumns(int imageWidth) const {
    return std::max(std::min(bandStart + bandWidth, imageWidth) - bandStart, 0);
  }
};

// Levels 0 .. levels - 1, finest first, each halving the one before. The band boundaries of the
// coarsest shared level are multiples of 4 (a row is relaxed four columns at a time) and double
// at each finer level, so that a rank's bands nest and the colouring of its columns by residue
// mod 4 is the whole row's.
struct BandLayout {
  int levels = 0;
  std::vector<BandLevel> level;
};

// The layout of `rank` among `ranks` over a solve grid `solveWidth` wide whose chain has
// `chainLevels` levels: as many of them as leave every rank at least 8 four-column units (so that
// the shares differ by at most an eighth), at least the finest level while every rank keeps
// kBandHalo columns there; the units of the coarsest shared level are dealt out as evenly as they
// go. False, with the reason in `problem`, when the finest level is already too narrow.
bool MakeBandLayout(int solveWidth, int chainLevels, int ranks, int rank, BandLayout& layout, std::string& problem);
