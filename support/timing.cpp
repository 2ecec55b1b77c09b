// Elapsed-time clock and the process's resident memory.
#include "support/timing.h"

#include <time.h>

#include <cstdio>
#include <cstring>

// Takes time and memory figures from the system: a clock that setting the wall clock does not
// move, and the text of /proc/self/status, scanned line by line.
double GetTime() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void GetMemoryUsage(uint64_t& workingSet, uint64_t& peakWorkingSet) {
  FILE* status = fopen("/proc/self/status", "r");
  bool haveCurrent = false, havePeak = false;
  uint64_t current = 0, peak = 0;
  if (status) {
    char line[256];
    unsigned long long kilobytes;
    while (fgets(line, sizeof line, status)) {
      // The blank in the pattern matches the run of tabs and spaces before the number.
      if (sscanf(line, "VmRSS: %llu kB", &kilobytes) == 1) {
        current = kilobytes * 1024;
        haveCurrent = true;
      } else if (sscanf(line, "VmHWM: %llu kB", &kilobytes) == 1) {
        peak = kilobytes * 1024;
        havePeak = true;
      }
    }
    fclose(status);
  }
  if (!haveCurrent || !havePeak) {
    fprintf(stderr, "Failed to get process memory info\n");
    return;
  }
  // Assigned only once both figures are known, so the caller gets a pair from one reading.
  workingSet = current;
  peakWorkingSet = peak;
}
