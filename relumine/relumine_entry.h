// The entry of relumine: options, checks, sample-type dispatch and the solve plan.
#pragma once

// Runs relumine on its arguments (argv[0] is the program path) and returns the exit status.
int RelumineMain(int argc, char** argv);
