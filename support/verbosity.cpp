// The process-wide verbosity level: 0 by default, 2 makes the solver report its passes.
#include "support/verbosity.h"

int verbosityLevel = 0;
