// Zero-filled memory for the in-memory stores of a level, mapped in before use.
#pragma once

#include <cstddef>

// A zero-filled block of `bytes`, aligned to 2 MiB, every page of it mapped in before it is
// returned. With more than one solver thread it is marked for transparent huge pages (one fault
// per 2 MiB instead of per 4 KiB) and faulted in shared out over the threads; with one thread its
// small pages are mapped in one call. Ends the process with "Failed to allocate\n" when there is
// no memory.
void* AllocateLevelMemory(size_t bytes);
void FreeLevelMemory(void* block);
