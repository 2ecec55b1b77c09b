// Elapsed-time clock and the process's resident memory.
#pragma once

#include <cstdint>

// Seconds from an arbitrary origin on a monotonic clock; only differences are meaningful.
double GetTime();

// Current and peak resident set of this process, in bytes. Prints
// "Failed to get process memory info\n" and leaves both values unchanged when the system does not say.
void GetMemoryUsage(uint64_t& workingSet, uint64_t& peakWorkingSet);
