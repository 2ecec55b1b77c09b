// Zero-filled memory for the in-memory stores of a level, in huge pages where the system grants them.
#pragma once

#include <cstddef>

// A zero-filled block of `bytes`, aligned to 2 MiB and marked for transparent huge pages, so that
// filling a level's stores costs one page fault per 2 MiB instead of one per 4 KiB. Ends the
// process with "Failed to allocate\n" when there is no memory. With more than one solver thread
// every page is faulted in before the block is returned, shared out over the threads.
void* AllocateLevelMemory(size_t bytes);
void FreeLevelMemory(void* block);
