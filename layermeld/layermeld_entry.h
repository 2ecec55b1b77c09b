// The entry of layermeld: options, checks, the canvas, the seams and the blend.
#pragma once

// Runs layermeld on its arguments (argv[0] is the program path) and returns the exit status.
int LayermeldMain(int argc, char** argv);
