// Zero-filled memory for a level's stores, mapped in before the pass or, with a processor free, while it runs.
#pragma once

#include <cstddef>

// A zero-filled block of `bytes`, aligned to 2 MiB. While the solver threads are fewer than the
// processors the process may use, its small pages are mapped in by a thread of its own from the
// next BeginMappingLevelMemory(), a piece of every block in turn, ahead of the rows the pass
// stores there; what the caller writes meanwhile stays. Otherwise (or on a kernel without
// MADV_POPULATE_WRITE) every page is mapped in before the block is returned: as transparent huge
// pages faulted in over a team, as small pages for a single thread. Ends the process with
// "Failed to allocate\n" when there is no memory.
void* AllocateLevelMemory(size_t bytes);
// Gives the block back; the system gets its pages on the mapping thread, soon after.
void FreeLevelMemory(void* block);
// Starts mapping in the blocks allocated so far. Called once a pass is set up: mapping pages in
// holds up the pass's own allocations (every change to the address space waits for it).
void BeginMappingLevelMemory();
