// The entry of patchmeld: options, checks and the choice of the gradient sample type.
#pragma once

// Runs patchmeld on its arguments (argv[0] is the program path) and returns the exit status.
int PatchmeldMain(int argc, char** argv);
