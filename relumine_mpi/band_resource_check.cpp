// Refusals before a banded solve starts: the memory and the scratch space of one rank's share.
#include "relumine_mpi/band_resource_check.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "grid/row_stream_state.h"
#include "multigrid/multigrid_streaming_solver.h"
#include "multigrid/solve_drivers.h"
#include "relumine/resource_check.h"
#include "relumine_mpi/band_output.h"

namespace {

constexpr int64_t kMegabyte = 1 << 20;

int64_t Megabytes(int64_t bytes) { return (bytes + kMegabyte - 1) / kMegabyte; }

// The layouts of every rank over a chain of `chainLevels` levels; false when a band is too narrow.
bool LayoutsFor(const SolvePlan& plan, int chainLevels, int ranks, std::vector<BandLayout>& layouts) {
  layouts.assign(static_cast<size_t>(ranks), BandLayout());
  std::string problem;
  for (int r = 0; r < ranks; r++)
    if (!MakeBandLayout(plan.solveWidth, chainLevels, ranks, r, layouts[r], problem)) return false;
  return true;
}

// The largest --inCoreRes that solves `plan` out-of-core with at least `levels` levels and leaves
// `rank`'s share within `available` bytes; 0 when none does. Each level more halves the coarse
// level, while the bands stay wide enough to share it.
int FittingBandInCoreRes(const SolvePlan& plan, int ranks, int rank, int levels, int storageSize, int sampleSize,
                         int iterations, bool finishedRowsFile, int64_t available) {
  for (int more = levels;; more++) {
    int64_t width = plan.solveWidth, height = plan.solveHeight;
    for (int k = 1; k < more; k++) {
      int halfWidth = 0, halfHeight = 0;
      if (!CoarserLevelSize(static_cast<int>(width), static_cast<int>(height), halfWidth, halfHeight)) return 0;
      width = halfWidth;
      height = halfHeight;
    }
    const int resolution = OutOfCoreResolution(width, height);
    if (resolution < 1 || CountLevels(plan.solveWidth, plan.solveHeight, resolution) != more) return 0;
    SolvePlan outOfCore = plan;
    outOfCore.inCore = false;
    std::vector<BandLayout> layouts;
    if (!LayoutsFor(outOfCore, more, ranks, layouts)) return 0;
    if (BandRunBytes(outOfCore, layouts, rank, storageSize, sampleSize, iterations, finishedRowsFile) <= available)
      return resolution;
  }
}

}  // namespace

int64_t BandRunBytes(const SolvePlan& plan, const std::vector<BandLayout>& layouts, int rank, int storageSize,
                     int sampleSize, int iterations, bool finishedRowsFile) {
  const BandLayout& layout = layouts[rank];
  const bool outOfCore = !plan.inCore;
  const int levelStorage = outOfCore ? storageSize : 4;
  int64_t bytes = 0, height = plan.solveHeight;
  for (int k = 0; k < layout.levels; k++, height /= 2)
    bytes += LevelStreamBytes(layout.level[k].rowWidth(), height, levelStorage, iterations, outOfCore);
  // The gradient rows of the band read and held by the divergence (five rows of each file).
  const int64_t bandRow = layout.level[0].rowWidth();
  bytes += 2 * bandRow * 3 * sampleSize + 2 * 5 * bandRow * 3 * 4;
  // The finished rows of the owned columns: in memory over the finest level's stored solution,
  // out-of-core in the block buffers of their scratch file unless they go out as they finish.
  const int ownRowBytes = layout.level[0].bandWidth * 3 * 4;
  if (outOfCore && finishedRowsFile) bytes += RowStreamState::BufferBytes(ownRowBytes, plan.solveHeight, 1);
  // The coarse level's band rows (right-hand side and solution), and the own columns gathered.
  const BandLevel& coarse = layout.level[layout.levels - 1];
  const int64_t coarseHeight = static_cast<int64_t>(plan.solveHeight) >> (layout.levels - 1);
  bytes += (2 * coarse.rowWidth() + coarse.bandWidth) * coarseHeight * 12;
  if (rank == 0) {
    // The whole coarse level's right-hand side and solution with its nested solve, and the output's
    // rows: a block of up to 4 MiB gathered, and a row as floats and as file samples; out-of-core
    // the ring of two blocks that the writer's own thread takes them from.
    bytes += InCoreSolveBytes(coarse.levelWidth, coarseHeight) + 2 * 12 * coarse.levelWidth * coarseHeight;
    bytes += 2 * (4 << 20) + static_cast<int64_t>(plan.solveWidth) * 3 * (4 + 8);
    if (outOfCore) bytes += 2LL * GatherBlockRows(plan.imageWidth) * plan.imageWidth * 12;
  } else {
    bytes += std::min<int64_t>(4 << 20, static_cast<int64_t>(ownRowBytes) * 64);
  }
  // Rank 0's writer encodes the image on threads of its own.
  return bytes + ThreadStackBytes() + (rank == 0 ? OutputEncoderBytes(plan) : 0);
}

int64_t BandScratchBytes(const SolvePlan& plan, const BandLayout& layout, int storageSize, bool finishedRowsFile) {
  int64_t total = 0, height = plan.solveHeight;
  for (int k = 0; k < layout.levels; k++, height /= 2)
    total += 2 * RoundUpToSector(static_cast<int64_t>(layout.level[k].rowWidth()) * height * 3 * storageSize);
  if (finishedRowsFile)
    total += RoundUpToSector(static_cast<int64_t>(layout.level[0].bandWidth) * plan.solveHeight * 3 * 4);
  return total;
}

bool CheckBandResources(const SolvePlan& plan, const std::vector<BandLayout>& layouts, int rank, int storageSize,
                        int sampleSize, int iterations, bool finishedRowsFile) {
  const int ranks = static_cast<int>(layouts.size());
  const BandLayout& layout = layouts[rank];
  const BandLevel& finest = layout.level[0];
  const BandLevel& coarse = layout.level[layout.levels - 1];
  const int64_t coarseHeight = static_cast<int64_t>(plan.solveHeight) >> (layout.levels - 1);
  const int64_t needed = BandRunBytes(plan, layouts, rank, storageSize, sampleSize, iterations, finishedRowsFile);
  const int64_t available = MemoryLeftForSolve();
  if (available >= 0 && needed > available) {
    const int levels = plan.inCore ? 1 : layout.levels + 1;
    const int resolution =
        FittingBandInCoreRes(plan, ranks, rank, levels, storageSize, sampleSize, iterations, finishedRowsFile, available);
    char advice[160] = "no --inCoreRes makes it fit";
    if (resolution > 0)
      snprintf(advice, sizeof advice, "use a smaller --inCoreRes (%d or less%s)", resolution,
               plan.inCore ? " solves it out-of-core" : "");
    fprintf(stderr,
            "Rank %d: the %s band of columns %d-%d, with %s coarse level of %lld x %lld, needs %lld MB, but this "
            "process has %lld MB left: %s\n",
            rank, plan.inCore ? "in-core" : "out-of-core", finest.bandStart, finest.bandStart + finest.bandWidth - 1,
            rank == 0 ? "the whole" : "its share of the", static_cast<long long>(coarse.levelWidth),
            static_cast<long long>(coarseHeight), static_cast<long long>(Megabytes(needed)),
            static_cast<long long>(available / kMegabyte), advice);
    return false;
  }
  if (plan.inCore) return true;
  const int64_t scratch = BandScratchBytes(plan, layout, storageSize, finishedRowsFile);
  const int64_t free = FreeScratchBytes();
  if (free < 0 || scratch <= free) return true;
  fprintf(stderr, "Rank %d: the out-of-core band needs %lld MB of scratch space in %s, but only %lld MB are free\n",
          rank, static_cast<long long>(Megabytes(scratch)), ScratchDirectory(),
          static_cast<long long>(free / kMegabyte));
  return false;
}
