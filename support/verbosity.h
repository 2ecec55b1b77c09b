// The process-wide reporting switches: the verbosity level (2 makes the solver report its passes) and progress.
#pragma once

extern int verbosityLevel;
// When set, long loops print the fraction of rows done as "[%.1f%%]\r" and a "\n" at their end.
extern bool progressReport;
