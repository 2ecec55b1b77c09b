// Refusals before a banded solve starts: the memory and the scratch space of one rank's share.
#pragma once

#include <cstdint>
#include <vector>

#include "relumine/solve_plan.h"
#include "relumine_mpi/band_layout.h"

// What `rank` of a banded solve of `plan` with `layouts` holds in memory: every band level's
// stores (in memory, or their block buffers out-of-core), windows and scratch rows, the
// gradient rows, the finished rows, the coarse level's band rows and, on rank 0, the whole coarse
// level with its nested in-core solve and the output's rows, and the threads' stacks.
// finishedRowsFile: whether an out-of-core run keeps its finished rows in a scratch file until
// the exact mean is known (single-precision outputs), rather than passing them on as they finish.
int64_t BandRunBytes(const SolvePlan& plan, const std::vector<BandLayout>& layouts, int rank, int storageSize,
                     int sampleSize, int iterations, bool finishedRowsFile);
// The scratch bytes of that rank out-of-core: two stores a band level and, with
// finishedRowsFile, the finished rows.
int64_t BandScratchBytes(const SolvePlan& plan, const BandLayout& layout, int storageSize, bool finishedRowsFile);

// Prints one line naming the rank and returns false when the rank's share does not fit the memory
// this process has left (suggesting an --inCoreRes whose bands fit) or, out-of-core, the free
// space of its scratch directory (its --temp); before anything is read or made.
bool CheckBandResources(const SolvePlan& plan, const std::vector<BandLayout>& layouts, int rank, int storageSize,
                        int sampleSize, int iterations, bool finishedRowsFile);
