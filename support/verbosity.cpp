// The process-wide reporting switches: the verbosity level (2 makes the solver report its passes) and progress.
#include "support/verbosity.h"

int verbosityLevel = 0;
bool progressReport = false;
