// The process-wide reporting switches: the verbosity level (2 makes the solver report its passes) and progress.
#pragma once

extern int verbosityLevel;
// When set, long loops show their progress (ProgressDisplay, support/progress_display.h).
extern bool progressReport;
