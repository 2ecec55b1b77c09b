// Refusals before a solve starts: memory for the in-core solve, scratch space for the out-of-core levels.
#pragma once

#include <cstdint>

#include "relumine/solve_plan.h"

// Bytes an in-core solve of a width x height grid holds: two stores of 12 bytes a sample on every
// level (4/3 of the finest level summed over the chain); the finished rows take the finest
// level's solution store.
int64_t InCoreSolveBytes(int64_t width, int64_t height);

// Bytes the in-core path needs for `plan`: the solve, the block buffers of the two gradient
// streams of `sampleSize`-byte samples and the stacks of the solver and I/O threads.
int64_t InCoreRunBytes(const SolvePlan& plan, int sampleSize);

// Scratch bytes of the out-of-core chain of `plan`: two stores of width x height x 3 samples of
// `storageSize` bytes per out-of-core level and, with finishedRowsFile, the finished rows as
// floats, each file rounded up to 512 bytes. A solve whose output takes its rows as they finish
// (at the mean predicted before the last pass: 8- and 16-bit and half outputs, layermeld) has no
// finished-rows file.
int64_t OutOfCoreScratchBytes(const SolvePlan& plan, int inCoreRes, int storageSize, bool finishedRowsFile = true);

// A file's bytes rounded up to whole 512-byte sectors, as scratch files take them.
int64_t RoundUpToSector(int64_t bytes);

// The largest inCoreRes that puts a solve of width x height out-of-core.
int OutOfCoreResolution(int64_t width, int64_t height);

// What one level of width x height holds while it streams: the block buffers of its two stores
// of `storageSize`-byte samples out-of-core (the stores whole in memory otherwise), its row
// windows and its solver threads' scratch rows.
int64_t LevelStreamBytes(int64_t width, int64_t height, int storageSize, int iterations, bool outOfCore);

// The memory a limit leaves for the solve: the machine's or the control group's memory less what
// the process holds resident, or an address-space limit less the address space it has mapped
// (its code, libraries and heap); -1 when nothing can be told.
int64_t MemoryLeftForSolve();

// Address space for the stacks of the main thread, the I/O threads (the process's stack limit
// each) and the solver's helper threads, which an address-space limit counts in full.
int64_t ThreadStackBytes();

// What the output image's encoder threads hold, with their pieces in flight.
int64_t OutputEncoderBytes(const SolvePlan& plan);

// The memory this process may use: the machine's physical memory, less where a control group or
// an address-space limit allows less.
int64_t MachineMemoryBytes();

// The directory scratch files go to ($TMP when it names a directory, else ".") and its free bytes
// (-1 when they cannot be told).
const char* ScratchDirectory();
int64_t FreeScratchBytes();

// Each prints why and returns false when the solve cannot fit, before anything is read or made;
// the memory the process holds already is counted against the limit.
// In-core: "In-core solve of %d x %d needs %lld MB, but this machine has %lld MB: use a smaller
// --inCoreRes (%d or less solves it out-of-core)\n", naming one whose out-of-core run fits as
// counted below. Out-of-core every buffer of the run counts
// (the nested in-core solve of the coarsest level, the block buffers of every level's stores, of
// the gradient sources and of the output, the row windows, the threads' stacks), and the
// --inCoreRes it suggests is one whose run, counted the same way, fits; for the scratch files
// "Out-of-core solve needs %lld MB of scratch space in %s, but only %lld MB are free\n".
// finishedRowsFile: whether the out-of-core run keeps its finished rows in a scratch file until
// their mean is known (as OutOfCoreScratchBytes), counted in its memory and its scratch space.
bool CheckInCoreResources(const SolvePlan& plan, int sampleSize, int storageSize, int iterations,
                          bool finishedRowsFile = true);
bool CheckOutOfCoreResources(const SolvePlan& plan, int inCoreRes, int storageSize, int sampleSize, int iterations,
                             bool finishedRowsFile = true);
