// The process-wide reporting switches: the verbosity level (2 shows codec libraries' warnings) and progress.
#pragma once

extern int verbosityLevel;
// When set, long loops show their progress (ProgressDisplay, support/progress_display.h).
extern bool progressReport;
