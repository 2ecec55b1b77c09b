// The entry of relumine: options, checks, sample-type dispatch and the solve plan.
#pragma once

#include "relumine/relumine_options.h"

// Runs relumine on its arguments (argv[0] is the program path) and returns the exit status.
int RelumineMain(int argc, char** argv);

// The checks of a parsed command line that come before any file is read (the scratch directory,
// the sizes, iterations and output choices, an output that is one of the inputs), which also
// point the scratch files at --temp and set the solver threads: -1 when the run goes on,
// otherwise the exit status, after one line on standard error.
int CheckRelumineOptions(const RelumineOptions& options);
