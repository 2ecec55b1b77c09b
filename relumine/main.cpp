// relumine: integrates a pair of gradient files into an image with a streaming multigrid solver.
#include "relumine/relumine_entry.h"

int main(int argc, char** argv) { return RelumineMain(argc, argv); }
