// The process-wide reporting switches: the verbosity level (2 shows codec libraries' warnings) and progress.
#include "support/verbosity.h"

int verbosityLevel = 0;
bool progressReport = false;
