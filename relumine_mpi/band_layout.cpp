// The vertical band of every multigrid level that one rank of a distributed solve holds.
#include "relumine_mpi/band_layout.h"

#include <cstdio>

namespace {

constexpr int kMinUnits = kBandHalo / 4;
// Units a rank gets at least at the coarsest shared level where the bands are wide enough for
// it: the ranks' shares then differ by at most an eighth, so that none waits long for the
// widest band at every step.
constexpr int kBalancedUnits = 8;

// The first four-column unit of `rank` when `units` are dealt out over `ranks`.
long long FirstUnit(long long units, int ranks, int rank) { return units * rank / ranks; }

}  // namespace

bool MakeBandLayout(int solveWidth, int chainLevels, int ranks, int rank, BandLayout& layout, std::string& problem) {
  layout = BandLayout();
  int levels = 0;
  for (int k = 1; k <= chainLevels; k++) {
    long long units = (solveWidth >> (k - 1)) / 4;
    if (units / ranks < kBalancedUnits) break;
    levels = k;
  }
  // Bands too narrow to be balanced still run on the finest level alone, down to the halo's width.
  if (levels == 0 && static_cast<long long>(solveWidth / 4) / ranks >= kMinUnits) levels = 1;
  if (levels == 0) {
    char text[256];
    snprintf(text, sizeof text,
             "The solve grid's %d columns leave %d ranks bands narrower than the %d columns each needs: run on at "
             "most %d ranks",
             solveWidth, ranks, kBandHalo, solveWidth / 4 / kMinUnits);
    problem = text;
    return false;
  }
  const int coarsestWidth = solveWidth >> (levels - 1);
  const long long units = coarsestWidth / 4;
  const long long first = FirstUnit(units, ranks, rank), next = FirstUnit(units, ranks, rank + 1);
  layout.levels = levels;
  for (int k = 0; k < levels; k++) {
    const long long columnsPerUnit = 4LL << (levels - 1 - k);
    BandLevel band;
    band.levelWidth = solveWidth >> k;
    band.bandStart = static_cast<int>(first * columnsPerUnit);
    band.bandWidth = static_cast<int>((next - first) * columnsPerUnit);
    band.haloLeft = rank > 0 ? kBandHalo : 0;
    band.haloRight = rank + 1 < ranks ? kBandHalo : 0;
    layout.level.push_back(band);
  }
  return true;
}
